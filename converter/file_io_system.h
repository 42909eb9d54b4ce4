// What the two halves of file_io, one for each system, share.
#pragma once

#include <cstddef>

#include "file_io.h"

namespace romconv {

// Cuts the file back to its first `length` bytes.  false on failure (a
// device, say, has no length to cut).
bool truncate_file(int file, std::size_t length);

// Removes the new listing, which is closed, and forgets its name.
void remove_new_file(listing& out);

// Writes all `size` bytes through `write_some`, the system's write (the
// count written, negative on error), however many calls it needs for them.
// Here, so that each system's write_all has its own write inlined: a record
// costs one call of the program's and one of the system's.
template <class system_write>
bool write_whole(system_write write_some, int file, const void* bytes, std::size_t size) {
    const char* next = static_cast<const char*>(bytes);
    while (size > 0) {
        const long wrote = write_some(file, next, size);
        // A system that takes nothing and says no error would loop for
        // ever; count it as the failure it is.
        if (wrote <= 0)
            return false;
        next += wrote;
        size -= static_cast<std::size_t>(wrote);
    }
    return true;
}

// write_listing, each system's: here, so that each has its own write_all
// inlined in it, as write_whole has the system's write.
inline bool write_emptying_first(listing& out, const void* bytes, std::size_t size) {
    if (out.must_empty) [[unlikely]] {
        if (!truncate_file(out.file, 0)) {
            out.refused = true;
            return false;
        }
        out.must_empty = false;
    }
    return write_all(out.file, bytes, size);
}

// The name of the new listing beside `name`: `name` ".new-" `number`, then
// "-" `attempt` unless it is the first.  `into` has room for new_name_size
// characters.
void new_file_name(const char* name, unsigned long number, int attempt, char* into);

}  // namespace romconv
