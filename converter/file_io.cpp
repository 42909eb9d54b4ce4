// What file_io does the same on every system.

#include <charconv>

#include "file_io.h"
#include "file_io_system.h"

namespace romconv {

bool write_all(int file, const void* bytes, std::size_t size) {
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

void new_file_name(const char* name, unsigned long number, int attempt, char* into) {
    char* end = into + 63;
    char* at = into;
    for (const char* from = name; *from != '\0' && at < end; ++from)
        *at++ = *from;
    for (const char* from = ".new-"; *from != '\0' && at < end; ++from)
        *at++ = *from;
    at = std::to_chars(at, end, number).ptr;
    if (attempt > 0 && at < end) {
        *at++ = '-';
        at = std::to_chars(at, end, attempt).ptr;
    }
    *at = '\0';
}

}  // namespace romconv
