// Feeds arbitrary bytes through line input and the record decoder the way a
// run does (three header lines, then up to 128 data lines), and checks what
// must hold for every input:
//  - a line is at most 255 characters, NUL-terminated, free of LF and
//    Ctrl-Z, and once the input has ended every read stays empty;
//  - every read gives the line a plain model of line input gives, byte-order
//    marks and UTF-16 included;
//  - no reader looks past the line's last character or before its first
//    (the rest of the buffer is poisoned);
//  - a line gives at most eight records of at most five characters, the
//    same ones a plain model of the format gives, and a malformed line is
//    reported as such with nothing written after its fault;
//  - the records that are not five hex digits are counted, and the first
//    named, as the model finds them.

#include <fcntl.h>
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "file_io.h"
#include "hex_records.h"
#include "line_input.h"

using namespace romconv;

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

// The format as plainly as it can be said, over a string.
struct model_result {
    std::string output;
    bool malformed;
    int odd;            // records not five hex digits
    int first_odd;      // the pair of the first of them
    std::string first;  // and that record as written
};

bool model_hex_word(const std::string& record) {
    return record.size() == 5 &&
           record.find_first_not_of("0123456789ABCDEFabcdef") == std::string::npos;
}

model_result model_decode(const std::string& line) {
    model_result result{"", false, 0, 0, ""};
    std::size_t pos = 0;
    for (int pair = 0; pair < records_per_line; ++pair) {
        const std::size_t comma = line.find(',', pos);
        if (comma == std::string::npos || comma < 2) {
            result.malformed = true;
            return result;
        }
        const std::size_t end = line.find_first_of(",;", comma + 1);
        if (end == std::string::npos) {
            result.malformed = true;
            return result;
        }
        std::string record = line.substr(end - 3, 3) + line.substr(comma - 2, 2);
        if (record[0] == ' ')
            record[0] = '0';
        record.resize(std::min(record.size(), record.find('\0')));
        result.output += record + "\r\n";
        if (!model_hex_word(record) && result.odd++ == 0) {
            result.first_odd = pair;
            result.first = record;
        }
        pos = end + 1;
    }
    return result;
}

// Line input as plainly as it can be said: first the input's characters
// (a mark taken off, UTF-16 units made characters, up to the first Ctrl-Z),
// then the reads cut from them.
std::string model_characters(const std::uint8_t* data, std::size_t size) {
    const auto begins_with = [&](const char* mark, std::size_t length) {
        return size >= length && std::memcmp(data, mark, length) == 0;
    };
    std::string text;
    if (begins_with("\xFF\xFE", 2) || begins_with("\xFE\xFF", 2)) {
        const bool low_first = data[0] == 0xFF;
        for (std::size_t i = 2; i + 1 < size; i += 2) {
            const unsigned unit =
                low_first ? data[i] | data[i + 1] << 8 : data[i] << 8 | data[i + 1];
            text += unit < 256 ? static_cast<char>(unit) : '?';
        }
    } else {
        const std::size_t mark = begins_with("\xEF\xBB\xBF", 3) ? 3 : 0;
        text.assign(reinterpret_cast<const char*>(data) + mark, size - mark);
    }
    return text.substr(0, text.find('\x1A'));
}

struct model_input {
    std::string text;
    std::size_t next = 0;
};

// The next read: up to a line end, the end of the text or 255 characters.
std::string model_read(model_input& input, bool& got) {
    std::string line;
    while (line.size() < std::size_t{line_capacity} && input.next < input.text.size()) {
        const bool crlf = input.text.compare(input.next, 2, "\r\n") == 0;
        if (crlf || input.text[input.next] == '\n') {
            input.next += crlf ? 2 : 1;
            got = true;
            return line;
        }
        line += input.text[input.next++];
    }
    got = !line.empty();
    return line;
}

// The decoder sees only the line: everything in the buffer from the NUL on
// is poisoned while it works.
void poison_after(line_buffer& line) {
    ASAN_POISON_MEMORY_REGION(line.text + line.length, sizeof line.text - line.length);
}

void unpoison(line_buffer& line) {
    ASAN_UNPOISON_MEMORY_REGION(line.text, sizeof line.text);
}

bool read_checked(line_reader& reader, line_buffer& line, bool& ended, model_input& model) {
    unpoison(line);
    const bool got = read_line(reader, line);
    bool model_got = false;
    const std::string expected = model_read(model, model_got);
    check(got == model_got && std::string(line.text, line.length) == expected,
          "the line the model reads");
    check(line.length >= 0 && line.length <= line_capacity, "line length in range");
    check(line.text[line.length] == '\0', "line NUL-terminated");
    check(std::memchr(line.text, '\n', line.length) == nullptr, "no LF in a line");
    check(std::memchr(line.text, 26, line.length) == nullptr, "no Ctrl-Z in a line");
    check(got || line.length == 0, "an ended read is empty");
    check(!ended || !got, "the end of the input stays");
    ended = ended || !got;
    poison_after(line);
    return got;
}

// The input as a file in memory, read from its start.
int input_file(const std::uint8_t* data, std::size_t size) {
    const int file = memfd_create("input", 0);
    check(file >= 0, "input made");
    check(write_all(file, data, size), "input filled");
    check(lseek(file, 0, SEEK_SET) == 0, "input rewound");
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int input = input_file(data, size);
    // Each line's records go into room for exactly one line's, on the heap,
    // so that a record put past it lands in a redzone.
    const auto records_room = std::make_unique<char[]>(line_record_bytes);

    // On the heap, so that a read before the line's first character lands
    // in a redzone.
    auto reader = std::make_unique<line_reader>(input);
    auto line = std::make_unique<line_buffer>();
    bool ended = false;
    model_input model{model_characters(data, size)};
    for (int header = 0; header < 3; ++header)
        read_checked(*reader, *line, ended, model);
    bool have_line = read_checked(*reader, *line, ended, model);
    for (int index = 0; index < 128 && have_line; ++index) {
        const model_result expected = model_decode(std::string(line->text, line->length));
        std::size_t length = 0;
        odd_records odd{};
        const decode_result result = decode_data_line(*line, records_room.get(), length, odd);
        const std::string records(records_room.get(), length);
        check(records.size() <= line_record_bytes, "at most eight records of five characters");
        check((result == decode_result::malformed) == expected.malformed,
              "malformed exactly when the model says so");
        check(records == expected.output, "records as the model gives them");
        check(odd.count == expected.odd, "the odd records counted as the model counts them");
        check(odd.count == 0 || (odd.first_pair == expected.first_odd &&
                                 std::string(odd.first.text) == expected.first),
              "the first odd record named as the model names it");
        if (result == decode_result::malformed)
            break;
        have_line = read_checked(*reader, *line, ended, model);
    }
    unpoison(*line);

    close(input);
    return 0;
}
