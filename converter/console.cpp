// What console does the same on every system.  How a message reaches a
// console or terminal is in console_posix.cpp and console_win32.cpp.

#include "console.h"

namespace romconv {

namespace {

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

}  // namespace romconv
