#include "line_input.h"

namespace romconv {

namespace {

constexpr int byte_cr = 13;
constexpr int byte_lf = 10;
constexpr int byte_ctrl_z = 26;
constexpr int end_of_input = -1;

// Refills the chunk when it has been used up; false once nothing more comes.
bool fill(line_reader& reader) {
    if (reader.next < reader.filled)
        return true;
    reader.next = 0;
    reader.filled = std::fread(reader.chunk, 1, sizeof reader.chunk, reader.file);
    return reader.filled > 0;
}

// The next byte without taking it, or end_of_input.  Ctrl-Z reads as the end,
// so nothing behind it is ever seen.
int peek(line_reader& reader) {
    if (reader.ended || !fill(reader))
        return end_of_input;
    const int byte = reader.chunk[reader.next];
    return byte == byte_ctrl_z ? end_of_input : byte;
}

}  // namespace

bool read_line(line_reader& reader, line_buffer& line) {
    int stored = 0;
    bool took_line_end = false;
    while (stored < line_capacity) {
        const int byte = peek(reader);
        if (byte == end_of_input) {
            reader.ended = true;
            break;
        }
        ++reader.next;
        if (byte == byte_lf) {
            took_line_end = true;
            break;
        }
        if (byte == byte_cr && peek(reader) == byte_lf) {
            ++reader.next;
            took_line_end = true;
            break;
        }
        line.text[stored++] = static_cast<char>(byte);
    }
    line.text[stored] = '\0';
    line.length = stored;
    return stored > 0 || took_line_end;
}

}  // namespace romconv
