#include "console.h"

#include "file_io.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <cstdlib>

#include <unistd.h>
#endif

namespace romconv {

namespace {

// The one letter of the messages outside ASCII, as they hold it.
constexpr char ring_a = '\217';

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_set(const char* variable) {
    return variable != nullptr && *variable != '\0';
}

}  // namespace

bool locale_is_utf8(const char* lc_all, const char* lc_ctype, const char* lang) {
    const char* name = is_set(lc_all) ? lc_all : is_set(lc_ctype) ? lc_ctype : lang;
    if (!is_set(name))
        return false;
    // Each test stops at the first character that differs, so none reads
    // past the NUL.
    for (const char* at = name; *at != '\0'; ++at) {
        if (ascii_lower(at[0]) != 'u' || ascii_lower(at[1]) != 't' || ascii_lower(at[2]) != 'f')
            continue;
        const char* digit = at[3] == '-' ? at + 4 : at + 3;
        if (*digit == '8')
            return true;
    }
    return false;
}

char* show_bytes(const char* bytes, std::size_t size, char* into) {
    constexpr const char* hex = "0123456789ABCDEF";
    for (std::size_t at = 0; at < size; ++at) {
        const auto byte = static_cast<unsigned char>(bytes[at]);
        if (byte >= ' ' && byte <= '~' && byte != '"' && byte != '\\') {
            *into++ = static_cast<char>(byte);
            continue;
        }
        *into++ = '\\';
        *into++ = 'x';
        *into++ = hex[byte >> 4];
        *into++ = hex[byte & 0xF];
    }
    return into;
}

#ifdef _WIN32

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

#else

bool write_message(const char* text, std::size_t size) {
    if (isatty(standard_output) == 0 ||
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

#endif

}  // namespace romconv
