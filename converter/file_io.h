// The few file operations the program needs, made straight on the system's
// file descriptors: binary on every system, nothing buffered behind the
// program's back, every failure seen by the caller.
#pragma once

#include <cstddef>

namespace romconv {

inline constexpr int no_file = -1;
inline constexpr int standard_output = 1;
inline constexpr int standard_error = 2;

// Opens an existing file for reading; never creates one.  A directory is
// no input file, even where the system would open it.  no_file on failure.
int open_for_reading(const char* name);

// Opens a file for writing, creating it if it does not exist, but leaves
// what an existing one holds: see same_file and empty_file.  no_file on
// failure.
int open_for_writing(const char* name);

// Whether two open files are one file on disk, whatever names (hard or
// symbolic links) they were opened by.  false when either cannot be asked.
bool same_file(int one, int other);

// Empties an open regular file; a device or a pipe is left as it is, since
// it has no contents to lose.  false on failure.
bool empty_file(int file);

// Reads up to `size` bytes.  The count read; 0 at the end; negative on error.
long read_some(int file, void* into, std::size_t size);

// Writes all `size` bytes, however many calls the system needs for them.
bool write_all(int file, const void* bytes, std::size_t size);

// Cuts the file back to its first `length` bytes.  false on failure (a
// device, say, has no length to cut).
bool truncate_file(int file, std::size_t length);

// Closes the file; false when the system reports that the close failed.
bool close_file(int file);

// Makes standard output and standard error take bytes as they are: no CR
// put before LF.
void set_binary_standard_streams();

// Makes a write past a file-size limit, or to a pipe nobody reads, fail
// like any other write instead of ending the program where the system
// sends a signal for it.
void ignore_write_signals();

}  // namespace romconv
