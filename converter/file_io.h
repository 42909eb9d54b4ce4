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
// no input file, even where the system would open it.  no_file on failure,
// and last_error says why.  Where the run was started with standard
// input, output or error closed, the null device takes its place and the
// file another number, so that no file of the run is taken for where the
// messages go.
int open_for_reading(const char* name);

// Why the last operation that failed failed: the system's own error code
// (errno; on Windows, its last error), or, on Windows, where the system's
// says no more than that access was denied to a folder, the program's own
// (error_is_folder).
int last_error();

// Reasons of the program's own, which no system error says: below zero.
inline constexpr int error_is_input = -1;           // the listing is the input itself
inline constexpr int error_where_messages_go = -2;  // in place, it is standard output or error
inline constexpr int error_kept_changing = -3;      // it changed under every look
inline constexpr int error_is_socket = -4;          // a socket, which no open takes
inline constexpr int error_taken_over = -5;         // another file took its name from the run's
inline constexpr int error_names_not_yours = -6;    // other names, in a shared folder, not replaced
inline constexpr int error_is_folder = -7;          // a folder, where Windows says only "denied"
inline constexpr int error_read_only = -8;          // read-only, where Windows says only "denied"

// Puts the system's own words for its error code `error` (0 or more) at
// `into`, NUL-ended, in at most `room` characters.
void describe_error(int error, char* into, std::size_t room);

// Reads up to `size` bytes.  The count read; 0 at the end; negative on error.
long read_some(int file, void* into, std::size_t size);

// Writes all `size` bytes, however many calls the system needs for them.
bool write_all(int file, const void* bytes, std::size_t size);

// Closes the file; false when the system reports that the close failed.
bool close_file(int file);

// The listing while a run makes it.  The run decodes every record before it
// writes any, and keep_listing writes them all at once: an old listing
// changes only when the whole new one is there to take its place.
//
// The records go to a new file beside the listing, which takes the
// listing's name only once it is whole and on the disk, with what the old
// one had (permission bits, owner, group, extended attributes) wherever
// the file system keeps them, so that the name always stands for a whole
// listing.  Where the system can, the new file has no name at all until
// then: nobody can open it, and a run killed on the way leaves nothing.
// Elsewhere it is made for its owner alone, under a name no other file has.
//
// The listing is written in place instead where a new file put in its
// place would change what the name stands for (a symbolic link, a file
// with other names, a device or a pipe), where the runner may not give a
// new file the old one's owner or group, or where the folder refuses a new
// file to the runner while the listing may be written.  In place, the new
// bytes go over the old from the start and the file is cut to their length
// last; the old bytes they cover are read first and put back if a write
// fails, wherever the listing may be read.
enum class writing {
    nameless_file,        // a new file with no name until it takes the listing's
    named_file,           // a new file under a name of its own until then
    in_place_kept,        // the listing itself, its old bytes kept to put back
    in_place_write_only,  // the listing itself, which may not be read
    into_stream,          // a device or a pipe: written, with no length to cut
};

struct listing {
    const char* name = nullptr;         // the listing's own name
    int file = no_file;                 // where the records go
    int old = no_file;                  // when replacing, the old listing, for what it has
    writing way = writing::named_file;  // how the records get there
    bool replacing = false;             // a new file, to take an old listing's place
    bool left_behind = false;           // a new file that could not be removed: new_name
    int error = 0;                      // why the listing could not be had or kept
    unsigned long mode = 0;             // when replacing, the old listing's
    long owner = 0;                     // permission bits, owner and group, for the
    long group = 0;                     // new file (where the system has them)
    char new_name[new_name_size]{};     // the new file's name while it has one
};

// Whether the listing is written in place, not as a new file.
inline bool in_place(const listing& out) {
    return out.way == writing::in_place_kept || out.way == writing::in_place_write_only ||
           out.way == writing::into_stream;
}

// The most bytes a listing written in place can have put back.
inline constexpr std::size_t listing_size_max = 8192;

// Why a listing cannot be had: it may not be opened (a folder, a read-only
// file, the input itself, another user's link or pipe in a folder others
// may write, or nothing may be created where it would go), or the system
// failed making the new file (a full disk, say).
enum class listing_refusal { none, cannot_open, cannot_write };

// Gets the listing `name` ready for a run that reads `input`: checks that an
// existing one may be written and is, for certain, not `input` itself, nor,
// where it is written in place, standard output or standard error; and makes
// the new file.  Changes nothing that exists.  Where it refuses, nothing is
// left open or made, and out.error says why.
listing_refusal open_listing(const char* name, int input, listing& out);

// Writes the whole listing, `size` bytes (at most listing_size_max), puts
// it in place of the old one and has it on the disk.  false when that
// could not be done (a write, the flush to the disk, the close, giving the
// new file what the old one had, or naming it failed); then the old listing
// is as it was, and the new file gone unless `left_behind` says otherwise.
// The one exception: when the folder's flush fails after the rename, the
// new listing has the name, and false says that the disk may not hold it
// yet.  On failure out.error says why.
bool keep_listing(listing& out, const void* bytes, std::size_t size);

// Ends a run that failed before writing the listing: the new file is
// removed (unless `left_behind` says otherwise), and the old listing is as
// it was.
void drop_listing(listing& out);

// Makes standard output and standard error take bytes as they are: no CR
// put before LF.
void set_binary_standard_streams();

// Makes a write past a file-size limit, or to a pipe nobody reads, fail
// like any other write instead of ending the program where the system
// sends a signal for it; and has an interrupt (Ctrl-C, a request to end)
// remove the new listing before the program ends of it.
void set_up_signals();

}  // namespace romconv
