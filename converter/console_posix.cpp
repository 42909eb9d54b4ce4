// How a message reaches standard output on a POSIX system: a terminal in a
// UTF-8 locale gets the letter in UTF-8.

#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "console.h"
#include "file_io.h"

namespace romconv {

// A message without the letter is the same bytes everywhere: it goes out
// without a look at where it goes.
bool write_message(const char* text, std::size_t size) {
    if (std::memchr(text, static_cast<unsigned char>(ring_a), size) == nullptr ||
        isatty(standard_output) == 0 ||
        !locale_is_utf8(std::getenv("LC_ALL"), std::getenv("LC_CTYPE"), std::getenv("LANG")))
        return write_all(standard_output, text, size);
    // At most two bytes for each one: a message goes out in a single write.
    char utf8[128];
    while (size > 0) {
        std::size_t taken = 0;
        std::size_t used = 0;
        while (taken < size && used + 2 <= sizeof utf8) {
            const char c = text[taken++];
            if (c == ring_a) {
                utf8[used++] = '\xC3';
                utf8[used++] = '\x85';
            } else {
                utf8[used++] = c;
            }
        }
        if (!write_all(standard_output, utf8, used))
            return false;
        text += taken;
        size -= taken;
    }
    return true;
}

}  // namespace romconv
