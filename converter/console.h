// Messages on standard output, shown so that they read right.
//
// A message is ASCII but for one letter, A with a ring above, held as the
// byte 0x8F: its code in the PC console code pages 437, 850 and 865.  On a
// console or a terminal that can show the letter whatever its code page or
// encoding, it is shown that way; anywhere else (a file, a pipe) the bytes
// go out exactly as they are.
#pragma once

#include <cstddef>

namespace romconv {

inline constexpr char ring_a = '\217';

// Writes `text` to standard output: on a Windows console as UTF-16, on a
// terminal whose locale names UTF-8 with the letter in UTF-8, otherwise byte
// for byte.  False when the write fails.
bool write_message(const char* text, std::size_t size);

// Whether the locale these variables choose for characters names UTF-8
// ("UTF-8", "utf8", in any case).  As in the C library, the first of them
// that is set and not empty decides; null stands for a variable not set.
bool locale_is_utf8(const char* lc_all, const char* lc_ctype, const char* lang);

}  // namespace romconv
