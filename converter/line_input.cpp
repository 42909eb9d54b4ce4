#include "line_input.h"

#include "file_io.h"

namespace romconv {

namespace {

constexpr int byte_cr = 13;
constexpr int byte_lf = 10;
constexpr int byte_ctrl_z = 26;

constexpr unsigned char unknown_unit = '?';  // what a unit of 256 or more reads as

// Reads what the system gives into the chunk from `from` on; returns where
// the bytes now end, `from` itself at the end of the file or on a read error.
std::size_t read_into(line_reader& reader, std::size_t from) {
    const long got = read_some(reader.file, reader.chunk + from, sizeof reader.chunk - from);
    return got > 0 ? from + static_cast<std::size_t>(got) : from;
}

bool fill_bytes(line_reader& reader) {
    reader.next = 0;
    reader.filled = read_into(reader, 0);
    return reader.filled > 0;
}

// Turns the UTF-16 bytes in chunk[from, to) into characters, one a whole
// unit, stored from the front of the chunk (each lands at or before the
// bytes it came from).  An odd last byte is held for the next read.
void take_units(line_reader& reader, std::size_t from, std::size_t to) {
    const std::size_t high = reader.encoding == input_encoding::utf16_high_first ? 0 : 1;
    std::size_t stored = 0;
    for (; to - from >= 2; from += 2) {
        const unsigned char low = reader.chunk[from + 1 - high];
        reader.chunk[stored++] = reader.chunk[from + high] == 0 ? low : unknown_unit;
    }
    reader.held = from < to ? reader.chunk[from] : -1;
    reader.next = 0;
    reader.filled = stored;
}

// Refills the chunk with the characters of whole UTF-16 units, however the
// reads cut them; false once no whole unit more comes, so that a lone last
// byte ends the input with it.
bool fill_utf16(line_reader& reader) {
    do {
        std::size_t from = 0;
        if (reader.held >= 0)
            reader.chunk[from++] = static_cast<unsigned char>(reader.held);
        const std::size_t to = read_into(reader, from);
        if (to == from)
            return false;
        take_units(reader, 0, to);
    } while (reader.filled == 0);
    return true;
}

// Whether the first `size` bytes hold a NUL at every other byte and none
// between, one way or the other, as UTF-16 text does (at least two units,
// of the first 512 bytes).
bool looks_like_utf16(const unsigned char* bytes, std::size_t size) {
    size = (size < 512 ? size : 512) & ~static_cast<std::size_t>(1);
    if (size < 4)
        return false;
    bool low_first = true;
    bool high_first = true;
    for (std::size_t at = 0; at < size && (low_first || high_first); at += 2) {
        low_first = low_first && bytes[at] != 0 && bytes[at + 1] == 0;
        high_first = high_first && bytes[at] == 0 && bytes[at + 1] != 0;
    }
    return low_first || high_first;
}

// The first fill: reads enough to tell the marks apart, however few bytes a
// read gives, settles the encoding by the mark and skips the mark.
bool start(line_reader& reader) {
    std::size_t filled = read_into(reader, 0);
    for (std::size_t before = 0; filled < 3 && filled > before;) {
        before = filled;
        filled = read_into(reader, filled);
    }
    if (filled == 0)
        return false;
    const unsigned char* const first = reader.chunk;
    const bool low_first = filled >= 2 && first[0] == 0xFF && first[1] == 0xFE;
    const bool high_first = filled >= 2 && first[0] == 0xFE && first[1] == 0xFF;
    if (low_first || high_first) {
        reader.encoding =
            low_first ? input_encoding::utf16_low_first : input_encoding::utf16_high_first;
        take_units(reader, 2, filled);
        return reader.filled > 0 || fill_utf16(reader);
    }
    reader.encoding = input_encoding::bytes;
    reader.looks_utf16 = looks_like_utf16(first, filled);
    const bool utf8_mark = filled >= 3 && first[0] == 0xEF && first[1] == 0xBB && first[2] == 0xBF;
    reader.next = utf8_mark ? 3 : 0;
    reader.filled = filled;
    return reader.next < reader.filled || fill_bytes(reader);
}

// Refills the used-up chunk in the input's encoding.
bool refill(line_reader& reader) {
    switch (reader.encoding) {
        case input_encoding::bytes:
            return fill_bytes(reader);
        case input_encoding::not_yet_seen:
            return start(reader);
        case input_encoding::utf16_low_first:
        case input_encoding::utf16_high_first:
            break;
    }
    return fill_utf16(reader);
}

// Refills the chunk when it has been used up; false once nothing more comes.
// A read error ends the input like the end of the file.
bool fill(line_reader& reader) {
    return reader.next < reader.filled || refill(reader);
}

// True when there is a next byte to look at: the input has not ended and
// the chunk holds, or could be refilled with, at least one byte.
bool more(line_reader& reader) {
    return !reader.ended && fill(reader);
}

// Ends the line after `stored` characters.  Returns `got`.
bool finish(line_buffer& line, int stored, bool got) {
    line.text[stored] = '\0';
    line.length = stored;
    return got;
}

}  // namespace

bool read_line(line_reader& reader, line_buffer& line) {
    int stored = 0;
    while (stored < line_capacity) {
        if (!more(reader)) {
            reader.ended = true;
            break;
        }
        // Ordinary characters go over in one run, as far as the chunk and
        // the line allow; the loop stops short of CR, LF and Ctrl-Z.
        std::size_t next = reader.next;
        const std::size_t filled = reader.filled;
        while (next < filled && stored < line_capacity) {
            const unsigned char byte = reader.chunk[next];
            if (byte <= byte_ctrl_z && (byte == byte_lf || byte == byte_cr || byte == byte_ctrl_z))
                break;
            line.text[stored++] = static_cast<char>(byte);
            ++next;
        }
        reader.next = next;
        if (next == filled || stored == line_capacity)
            continue;
        const unsigned char byte = reader.chunk[next];
        if (byte == byte_ctrl_z) {  // nothing behind it is ever read
            reader.ended = true;
            break;
        }
        ++reader.next;
        if (byte == byte_lf)
            return finish(line, stored, true);
        if (more(reader) && reader.chunk[reader.next] == byte_lf) {  // byte is CR
            ++reader.next;
            return finish(line, stored, true);
        }
        line.text[stored++] = static_cast<char>(byte_cr);
    }
    return finish(line, stored, stored > 0);
}

}  // namespace romconv
