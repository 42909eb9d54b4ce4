// romconv: converts the ROM image in Romfile.COE, in the current directory,
// into the listing Romfile.HEX beside it: one five-character word a line,
// 1024 lines.  Takes no arguments; says one line on standard output; exits 0
// only when every word of the listing has been written.

#include <charconv>
#include <cstdio>
#include <cstring>

#include "hex_records.h"
#include "line_input.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

using namespace romconv;

namespace {

constexpr const char* input_name = "Romfile.COE";
constexpr const char* output_name = "Romfile.HEX";
constexpr int header_lines = 3;
constexpr int data_lines = 128;

// Every message the program can print, byte for byte.  \217 is 0x8F, the
// letter A with a ring above in the PC console code pages 437, 850 and 865.
constexpr const char* msg_converted = "Romfile.COE converted to Romfile.HEX ";
constexpr const char* msg_input_open = "FEJL! INDFIL KUNNE IKKE \217BNES";
constexpr const char* msg_output_open = "FEJL! UDFIL KUNNE IKKE \217BNES";
constexpr const char* msg_too_short = "FEJL! INDFIL ER FOR KORT";
constexpr const char* msg_bad_format = "FEJL! FORKERT FORMAT I INDFIL, LINJE ";
constexpr const char* msg_write_failed = "FEJL! UDFIL KUNNE IKKE SKRIVES";

// Prints one message, and the line number after it when there is one, as a
// single CR LF line.
void report(const char* message, int line_number = 0) {
    std::fputs(message, stdout);
    if (line_number > 0) {
        char digits[12];
        const char* end = std::to_chars(digits, digits + sizeof digits, line_number).ptr;
        std::fwrite(digits, 1, static_cast<std::size_t>(end - digits), stdout);
    }
    std::fputs("\r\n", stdout);
    std::fflush(stdout);
}

// A directory opens like a file on some systems and fails only when read, so
// the input counts as open only once its first read has not failed.
std::FILE* open_input() {
    std::FILE* input = std::fopen(input_name, "rb");
    if (input == nullptr)
        return nullptr;
    const int first = std::getc(input);
    if (first == EOF && std::ferror(input)) {
        std::fclose(input);
        return nullptr;
    }
    if (first != EOF)
        std::ungetc(first, input);
    return input;
}

}  // namespace

int main() {
#ifdef _WIN32
    // The console must get CR LF as written, not CR CR LF.
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    std::FILE* input = open_input();
    if (input == nullptr) {
        report(msg_input_open);
        return 1;
    }

    line_reader reader(input);
    line_buffer line;
    for (int header = 0; header < header_lines; ++header)
        read_line(reader, line);
    bool have_line = read_line(reader, line);

    std::FILE* output = std::fopen(output_name, "wb");
    if (output == nullptr) {
        std::fclose(input);
        report(msg_output_open);
        return 1;
    }

    const char* failure = nullptr;
    int failed_line = 0;
    for (int index = 0; index < data_lines; ++index) {
        if (!have_line) {
            failure = msg_too_short;
            break;
        }
        const decode_result result = decode_data_line(line, output);
        if (result == decode_result::malformed) {
            failure = msg_bad_format;
            failed_line = header_lines + 1 + index;
            break;
        }
        if (result == decode_result::write_failed) {
            failure = msg_write_failed;
            break;
        }
        have_line = read_line(reader, line);
    }

    std::fclose(input);
    // Closing writes out whatever is still held back, so a failed close is a
    // failed write like any other.
    if (std::fclose(output) != 0 && failure == nullptr)
        failure = msg_write_failed;
    if (failure != nullptr) {
        report(failure, failed_line);
        return 1;
    }
    report(msg_converted);
    return 0;
}
