// How a message reaches standard output on Windows: a console gets it as
// UTF-16, whatever its code page.

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "console.h"
#include "file_io.h"

namespace romconv {

bool write_message(const char* text, std::size_t size) {
    const HANDLE console = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (console != INVALID_HANDLE_VALUE && console != nullptr &&
        GetConsoleMode(console, &mode) != 0) {
        // One UTF-16 unit a byte, so what the console took is as many bytes
        // of the text; whatever it did not take goes out as bytes.
        wchar_t wide[64];
        while (size > 0) {
            DWORD count = 0;
            while (count < size && count < sizeof wide / sizeof wide[0]) {
                const char c = text[count];
                wide[count] = c == ring_a ? L'\u00C5' : static_cast<unsigned char>(c);
                ++count;
            }
            DWORD shown = 0;
            if (WriteConsoleW(console, wide, count, &shown, nullptr) == 0 || shown == 0)
                break;
            text += shown;
            size -= shown;
        }
    }
    return write_all(standard_output, text, size);
}

}  // namespace romconv
