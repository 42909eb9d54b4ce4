// What the two halves of file_io, one for each system, share.
#pragma once

#include <cstddef>

#include "file_io.h"

namespace romconv {

// Cuts the file back to its first `length` bytes.  false on failure (a
// device, say, has no length to cut).
bool truncate_file(int file, std::size_t length);

// The length of a file that has one.  false when it cannot be had.
bool file_length(int file, std::size_t& length);

// Has the file's bytes on the disk.
bool flush_to_disk(int file);

// Puts the file's position back at its start.
bool seek_to_start(int file);

// Writes the whole listing over the old one in place, and closes it: the
// old bytes it covers are kept first, where they can be read, and put back
// if a write fails.  What keep_listing does in place, on either system.
bool write_in_place(listing& out, const char* bytes, std::size_t size);

// Writes all `size` bytes through `write_some`, the system's write (the
// count written, negative on error), however many calls it needs for them,
// and counts in `wrote` those that got out.
template <class system_write>
bool write_whole(system_write write_some, int file, const void* bytes, std::size_t size,
                 std::size_t& wrote) {
    const char* next = static_cast<const char*>(bytes);
    wrote = 0;
    while (wrote < size) {
        const long got = write_some(file, next + wrote, size - wrote);
        // A system that takes nothing and says no error would loop for
        // ever; count it as the failure it is.
        if (got <= 0)
            return false;
        wrote += static_cast<std::size_t>(got);
    }
    return true;
}

// Writes all `size` bytes, counting in `wrote` those that got out.
bool write_counting(int file, const void* bytes, std::size_t size, std::size_t& wrote);

// The name of a new listing beside `name`: `name` ".new-" `number` "-"
// `unique` in hex.  `into` has room for new_name_size characters.
void new_file_name(const char* name, unsigned long number, unsigned long unique, char* into);

}  // namespace romconv
