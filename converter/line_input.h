// Line input: turns the bytes of the input file into lines.
//
// CR LF and a lone LF end a line; a CR not followed by LF is an ordinary
// character.  Byte 26 (Ctrl-Z), the end of the file and a read error all end
// the input, for good.  Every other byte, NUL included, is a character.
// A line longer than 254 characters comes in pieces of at most 255.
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

// Reads one open file (a descriptor from file_io.h) from where it stands.
// Owns no file: the caller opens and closes it.
struct line_reader {
    explicit line_reader(int input) : file(input) {}

    int file;
    bool ended = false;      // sticky: set when the input is met to end
    std::size_t next = 0;    // first unread byte in `chunk`
    std::size_t filled = 0;  // bytes held in `chunk`
    unsigned char chunk[4096] = {};
};

// Reads the next line into `line`.  Returns false when the input had
// already ended before this read could take a character or a line end; the
// line delivered is then empty, and so is every one after it.
bool read_line(line_reader& reader, line_buffer& line);

}  // namespace romconv
