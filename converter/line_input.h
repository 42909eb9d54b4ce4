// Line input: turns the bytes of the input file into lines.
//
// CR LF and a lone LF end a line; a CR not followed by LF is an ordinary
// character.  Byte 26 (Ctrl-Z), the end of the file and a read error all end
// the input, for good.  Every other byte, NUL included, is a character.
// A line longer than 254 characters comes in pieces of at most 255.
//
// The characters are the file's bytes, save where the file begins with a
// byte-order mark.  After FF FE (UTF-16, low byte first) or FE FF (UTF-16,
// high byte first) the mark is skipped and every 16-bit unit is one
// character: a unit below 256 is the byte of that value, any other unit is
// '?', and a lone last byte ends the input.  After EF BB BF (UTF-8) the mark
// is skipped and the rest is read byte for byte.  Nothing else is guessed:
// a file without a mark whose first bytes hold a NUL at every other byte,
// as UTF-16 does, is read byte for byte all the same, and only said to look
// so (`looks_utf16`), for the run to tell the person.
#pragma once

#include <cstddef>

namespace romconv {

inline constexpr int line_capacity = 255;

// One line, or one piece of a long line, exactly `length` characters long.
// `text[length]` is NUL; nothing past it belongs to the line.
struct line_buffer {
    char text[line_capacity + 1];
    int length;
};

// How the input's bytes stand for its characters (see above).
enum class input_encoding : unsigned char {
    not_yet_seen,
    bytes,
    utf16_low_first,
    utf16_high_first
};

// Reads one open file (a descriptor from file_io.h) from where it stands;
// the first byte it reads is the start of the input.  Owns no file: the
// caller opens and closes it.
struct line_reader {
    explicit line_reader(int input) : file(input) {}

    int file;
    bool ended = false;      // sticky: set when the input is met to end
    std::size_t next = 0;    // first unread character in `chunk`
    std::size_t filled = 0;  // characters held in `chunk`
    unsigned char chunk[4096] = {};
    input_encoding encoding = input_encoding::not_yet_seen;  // settled by the first read
    int held = -1;             // in UTF-16: the first byte of a unit that a read cut in two
    bool looks_utf16 = false;  // read byte for byte, the first bytes look like UTF-16
};

// Reads the next line into `line`.  Returns false when the input had
// already ended before this read could take a character or a line end; the
// line delivered is then empty, and so is every one after it.
bool read_line(line_reader& reader, line_buffer& line);

}  // namespace romconv
