#include "line_input.h"

#include "file_io.h"

namespace romconv {

namespace {

constexpr int byte_cr = 13;
constexpr int byte_lf = 10;
constexpr int byte_ctrl_z = 26;

// Refills the chunk when it has been used up; false once nothing more comes.
// A read error ends the input like the end of the file.
bool fill(line_reader& reader) {
    if (reader.next < reader.filled)
        return true;
    const long got = read_some(reader.file, reader.chunk, sizeof reader.chunk);
    reader.next = 0;
    reader.filled = got > 0 ? static_cast<std::size_t>(got) : 0;
    return reader.filled > 0;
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
