// What file_io does the same on every system.

#include <charconv>

#include "file_io.h"
#include "file_io_system.h"

namespace romconv {

void drop_listing(listing& out, std::size_t length) {
    if (!out.in_place) {
        close_file(out.file);
        remove_new_file(out);
        return;
    }
    // Emptied, and written up to the fault: what is there is cut back to the
    // whole records.  Not emptied (or refused): nothing of the run is in it.
    if (!out.must_empty)
        truncate_file(out.file, length);
    close_file(out.file);
}

void new_file_name(const char* name, unsigned long number, int attempt, char* into) {
    char* end = into + new_name_size - 1;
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
