// Messages on standard output, shown so that they read right.
//
// A message is ASCII but for one letter, A with a ring above, held as the
// byte 0x8F: its code in the PC console code pages 437, 850 and 865.  Where
// standard output is a Windows console, or a terminal in a UTF-8 locale, the
// letter is written so that it reads as itself there, whatever the code
// page; anywhere else (a file, a pipe, another terminal) the bytes go out
// exactly as they are.
//
// Bytes from the input that a message quotes are shown in plain ASCII, so
// that every one of them can be read and told apart.
//
// console.cpp holds what is the same everywhere; console_posix.cpp and
// console_win32.cpp how each system shows a message.
#pragma once

#include <cstddef>

namespace romconv {

// The one letter of the messages outside ASCII, as they hold it.
inline constexpr char ring_a = '\217';

// Writes `text` to standard output.  A Windows console gets it as UTF-16, a
// terminal whose locale names UTF-8 gets the letter in UTF-8, and anything
// else gets the bytes as they are.  False when the write fails.
bool write_message(const char* text, std::size_t size);

// Whether the locale these variables choose for characters names UTF-8
// ("UTF-8", "utf8", in any case).  As in the C library, the first of them
// that is set and not empty decides; null stands for a variable not set.
bool locale_is_utf8(const char* lc_all, const char* lc_ctype, const char* lang);

// Writes `size` bytes to `into` as a message quotes them: printable ASCII as
// it stands but for '"' and '\', every other byte as \xHH with upper-case
// hex digits.  `into` has room for four characters a byte.  Returns the end
// of what it wrote.
char* show_bytes(const char* bytes, std::size_t size, char* into);

}  // namespace romconv
