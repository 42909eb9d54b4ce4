// Feeds arbitrary bytes through line input and the record decoder the way a
// run does (three header lines, then up to 128 data lines), and checks what
// must hold for every input:
//  - a line is at most 255 characters, NUL-terminated, free of LF and
//    Ctrl-Z, and once the input has ended every read stays empty;
//  - no reader looks past the line's last character or before its first
//    (the rest of the buffer is poisoned);
//  - a line gives at most eight records of at most five characters, the
//    same ones a plain model of the format gives, and a malformed line is
//    reported as such with nothing written after its fault.

#include <fcntl.h>
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>
#include <unistd.h>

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
};

model_result model_decode(const std::string& line) {
    model_result result{"", false};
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
        result.output += record.substr(0, record.find('\0')) + "\r\n";
        pos = end + 1;
    }
    return result;
}

// The decoder sees only the line: everything in the buffer from the NUL on
// is poisoned while it works.
void poison_after(line_buffer& line) {
    ASAN_POISON_MEMORY_REGION(line.text + line.length, sizeof line.text - line.length);
}

void unpoison(line_buffer& line) {
    ASAN_UNPOISON_MEMORY_REGION(line.text, sizeof line.text);
}

bool read_checked(line_reader& reader, line_buffer& line, bool& ended) {
    unpoison(line);
    const bool got = read_line(reader, line);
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
    // Records go into a pipe, and each line's come out again before the
    // next line is decoded; a line writes far less than a pipe holds.
    int pipe_ends[2];
    check(pipe2(pipe_ends, O_NONBLOCK) == 0, "output made");
    const int output = pipe_ends[1];

    // On the heap, so that a read before the line's first character lands
    // in a redzone.
    auto reader = std::make_unique<line_reader>(input);
    auto line = std::make_unique<line_buffer>();
    bool ended = false;
    for (int header = 0; header < 3; ++header)
        read_checked(*reader, *line, ended);
    bool have_line = read_checked(*reader, *line, ended);
    std::size_t listing_length = 0;
    for (int index = 0; index < 128 && have_line; ++index) {
        const model_result expected = model_decode(std::string(line->text, line->length));
        const std::size_t before = listing_length;
        const decode_result result = decode_data_line(*line, output, listing_length);
        char written[128];
        const long got = read(pipe_ends[0], written, sizeof written);
        const std::string records(written, got > 0 ? static_cast<std::size_t>(got) : 0);
        check(records.size() <= std::size_t{records_per_line} * (record_length + 2),
              "at most eight records of five characters");
        check(result != decode_result::write_failed, "the pipe takes every record");
        check((result == decode_result::malformed) == expected.malformed,
              "malformed exactly when the model says so");
        check(records == expected.output, "records as the model gives them");
        check(listing_length - before == records.size(), "the bytes written counted");
        if (result == decode_result::malformed)
            break;
        have_line = read_checked(*reader, *line, ended);
    }
    unpoison(*line);

    close(pipe_ends[0]);
    close(pipe_ends[1]);
    close(input);
    return 0;
}
