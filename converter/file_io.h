// The few file operations the program needs, made straight on the system's
// file descriptors: binary on every system, nothing buffered behind the
// program's back, every failure seen by the caller.  What differs between
// systems is in file_io_posix.cpp and file_io_win32.cpp.
#pragma once

#include <cstddef>

namespace romconv {

inline constexpr int no_file = -1;
inline constexpr int standard_output = 1;
inline constexpr int standard_error = 2;
// Room for the name of the new listing, NUL included.
inline constexpr std::size_t new_name_size = 64;

// Opens an existing file for reading; never creates one.  A directory is
// no input file, even where the system would open it.  no_file on failure.
int open_for_reading(const char* name);

// Opens a file for writing, creating it if it does not exist, but leaves
// what an existing one holds.  no_file on failure.
int open_for_writing(const char* name);

// Reads up to `size` bytes.  The count read; 0 at the end; negative on error.
long read_some(int file, void* into, std::size_t size);

// Writes all `size` bytes, however many calls the system needs for them.
bool write_all(int file, const void* bytes, std::size_t size);

// Closes the file; false when the system reports that the close failed.
bool close_file(int file);

// The listing while a run writes it.  An old listing is changed only once
// the new one is whole: the records go to a new file beside it, named
// `name` + ".new-" + a number no other run has at the time, which
// keep_listing puts in its place.  Where a new file put in its place would
// change what the name stands for (a symbolic link, a file with other
// names, a device or a pipe) or none can be made (a folder where the
// listing may be written but nothing created), the records go to the
// listing itself: it is emptied just before the first of them, so that a
// run that fails before writing any leaves it as it was.
struct listing {
    const char* name = nullptr;      // the listing's own name
    int file = no_file;              // where the records go
    bool in_place = false;           // the listing itself, not a new file
    bool must_empty = false;         // in place, and not emptied yet
    bool refused = false;            // in place, and could not be emptied
    bool replacing = false;          // a new file, to take an old listing's place
    unsigned long mode = 0;          // when replacing, the old listing's
    long owner = 0;                  // permission bits, owner and group, for the
    long group = 0;                  // new file (where the system has them)
    char new_name[new_name_size]{};  // the new file's name; empty when in place
};

// Gets the listing `name` ready for a run that reads `input`: checks that an
// existing one may be written and is not `input` itself, nor, where it is
// written in place, standard output or standard error, and makes the new
// file.  Changes nothing that exists.  false when the listing cannot be
// had; then nothing is left open or made.
bool open_listing(const char* name, int input, listing& out);

// Writes to the listing; an in-place one is emptied first.  false on
// failure, with `refused` set when it was the emptying that failed.
bool write_listing(listing& out, const void* bytes, std::size_t size);

// Puts the whole new listing in place of the old one, or, written in
// place, closes it.  false when it could not be finished (the close failed,
// or the new file could not take the old one's place); then the new file
// is gone and the old listing as it was.
bool keep_listing(listing& out);

// Ends a run that failed: removes the new file, or, written in place, cuts
// the listing back to its first `length` bytes, where the last whole record
// ends (a device cannot be cut), and closes it.
void drop_listing(listing& out, std::size_t length);

// Makes standard output and standard error take bytes as they are: no CR
// put before LF.
void set_binary_standard_streams();

// Makes a write past a file-size limit, or to a pipe nobody reads, fail
// like any other write instead of ending the program where the system
// sends a signal for it; and has an interrupt (Ctrl-C, a request to end)
// remove the new listing before the program ends of it.
void set_up_signals();

}  // namespace romconv
