#include "hex_records.h"

#include <gtest/gtest.h>

#include "file_io.h"
#include "test_support.h"

#include <cstdio>
#include <cstring>
#include <string>

using namespace romconv;

namespace {

line_buffer make_line(const std::string& text) {
    line_buffer line;
    std::memset(line.text, 0, sizeof line.text);
    std::memcpy(line.text, text.data(), text.size());
    line.length = static_cast<int>(text.size());
    return line;
}

struct decoded {
    decode_result result;
    std::string output;
    std::size_t written;  // what the decoder counted as written
};

decoded decode(const line_buffer& line) {
    const test_file file("hex_records_test.tmp", "");
    const int output = open_for_writing(file.name());
    EXPECT_NE(output, no_file);
    std::size_t written = 0;
    const decode_result result = decode_data_line(line, output, written);
    close_file(output);
    return {result, file.bytes(), written};
}

// Eight pairs that each give "00000".."00007" in the plainest layout.
const std::string plain_pairs =
    "  00, 000,  01, 000,  02, 000,  03, 000,  04, 000,  05, 000,  06, 000,  07, 000,";
const std::string plain_records =
    "00000\r\n00001\r\n00002\r\n00003\r\n00004\r\n00005\r\n00006\r\n00007\r\n";
// Seven plain pairs to put before the pair under test.
const std::string seven_pairs =
    "  00, 000,  01, 000,  02, 000,  03, 000,  04, 000,  05, 000,  06, 000,";
const std::string seven_records = "00000\r\n00001\r\n00002\r\n00003\r\n00004\r\n00005\r\n00006\r\n";

struct decode_case {
    const char* name;
    std::string line;
    decode_result result;
    std::string output;
};

const decode_case decode_cases[] = {
    // Pairs taken by position, whatever the characters are.
    {"three digit second field", "  1A, 2B3," + seven_pairs, decode_result::written,
     "2B31A\r\n" + seven_records},
    {"leading space made zero", "  1A,  2B," + seven_pairs, decode_result::written,
     "02B1A\r\n" + seven_records},
    {"short second field takes the comma", " 3C,2D," + seven_pairs, decode_result::written,
     ",2D3C\r\n" + seven_records},
    {"one character second field", " 4E, F," + seven_pairs, decode_result::written,
     ", F4E\r\n" + seven_records},
    {"blank second field", " 5A,   ," + seven_pairs, decode_result::written,
     "0  5A\r\n" + seven_records},
    {"semicolon ends the last field", seven_pairs + " 4D, 6E8;", decode_result::written,
     seven_records + "6E84D\r\n"},
    {"tab in first position kept", "  1A,\t2B," + seven_pairs, decode_result::written,
     "\t2B1A\r\n" + seven_records},
    {"space in second position kept", "  1A,2 B," + seven_pairs, decode_result::written,
     "2 B1A\r\n" + seven_records},
    {"semicolon inside a first field", " ;1A, 2B3," + seven_pairs, decode_result::written,
     "2B31A\r\n" + seven_records},
    {"semicolon right before the comma", "1A;, 2B3," + seven_pairs, decode_result::written,
     "2B3A;\r\n" + seven_records},
    {"non-hex characters copied", " xy, ghi," + seven_pairs, decode_result::written,
     "ghixy\r\n" + seven_records},
    {"nul in a record ends it", std::string(" 1\0, 2B3,", 9) + seven_pairs, decode_result::written,
     "2B31\r\n" + seven_records},
    {"nul first ends it at once", std::string("  1A,\0\0\0,", 9) + seven_pairs,
     decode_result::written, "\r\n" + seven_records},
    {"fields past the sixteenth ignored", plain_pairs + " 99, 999, junk", decode_result::written,
     plain_records},
    {"line ends at the sixteenth separator", plain_pairs, decode_result::written, plain_records},
    {"first comma at position 2", "1A, 2B3," + seven_pairs, decode_result::written,
     "2B31A\r\n" + seven_records},
    {"cr in a field copied", "  1A,\r2B," + seven_pairs, decode_result::written,
     "\r2B1A\r\n" + seven_records},
    {"space at the start of the low part kept", "  A, 123," + seven_pairs, decode_result::written,
     "123 A\r\n" + seven_records},
    // Malformed lines: what came before the fault stays, nothing after.
    {"empty line", "", decode_result::malformed, ""},
    {"no comma at all", "  1A  2B3", decode_result::malformed, ""},
    {"first comma at position 0", ", 2B3," + seven_pairs, decode_result::malformed, ""},
    {"first comma at position 1", "A, 2B3," + seven_pairs, decode_result::malformed, ""},
    {"seven pairs only", seven_pairs, decode_result::malformed, seven_records},
    {"eighth second field unended", seven_pairs + " 07, 000", decode_result::malformed,
     seven_records},
    {"eighth first field unended", seven_pairs + " 07", decode_result::malformed, seven_records},
    {"semicolon does not end a first field", "  00, 000,  01; 000;", decode_result::malformed,
     "00000\r\n"},
    {"fault in the third pair", "  00, 000,  01, 000,  02 000 03", decode_result::malformed,
     "00000\r\n00001\r\n"},
    // A later pair starts just after the separator before it and follows the
    // first pair's rules: a short first field reaches back over that
    // separator, and only a comma before position 2 of the line is a fault.
    {"one character first field in a later pair", "00,000,1,001,", decode_result::malformed,
     "00000\r\n001,1\r\n"},
    {"empty first field in a later pair", "00,000,,001,", decode_result::malformed,
     "00000\r\n0010,\r\n"},
};

class DecodeDataLine : public testing::TestWithParam<decode_case> {};

TEST_P(DecodeDataLine, WritesRecords) {
    const decode_case& c = GetParam();
    const decoded d = decode(make_line(c.line));
    EXPECT_EQ(d.result, c.result);
    EXPECT_EQ(d.output, c.output);
    EXPECT_EQ(d.written, c.output.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, DecodeDataLine, testing::ValuesIn(decode_cases),
                         [](const testing::TestParamInfo<decode_case>& info) {
                             return test_name(info.param.name);
                         });

TEST(DecodeDataLine, LooksNoFurtherThanTheLine) {
    // An earlier, longer line left separators behind the NUL; they are not
    // part of this line, which is cut short in its last pair.
    line_buffer line = make_line(plain_pairs);
    line.length = static_cast<int>(seven_pairs.size()) + 8;  // ends in "  07, 00"
    line.text[line.length] = '\0';
    const decoded d = decode(line);
    EXPECT_EQ(d.result, decode_result::malformed);
    EXPECT_EQ(d.output, seven_records);
}

TEST(DecodeDataLine, FullLineOfLongestFields) {
    // 255 characters, the most one read delivers, decode like any line.
    std::string text;
    // Appended a piece at a time: GCC 12 for 32-bit x86 warns falsely
    // (-Wrestrict, inside std::string) on "literal" + std::string + "literal".
    for (int pair = 0; pair < 8; ++pair) {
        text += "          1";
        text += std::to_string(pair);
        text += ",            ABC,";
    }
    text.resize(255, ' ');
    const decoded d = decode(make_line(text));
    EXPECT_EQ(d.result, decode_result::written);
    EXPECT_EQ(d.output, "ABC10\r\nABC11\r\nABC12\r\nABC13\r\nABC14\r\nABC15\r\nABC16\r\nABC17\r\n");
}

TEST(DecodeDataLine, RefusedWriteIsReported) {
    // A file open only for reading takes no record.
    const test_file file("hex_records_test.tmp", "");
    const int read_only = open_for_reading(file.name());
    ASSERT_NE(read_only, no_file);
    std::size_t written = 0;
    EXPECT_EQ(decode_data_line(make_line(plain_pairs), read_only, written),
              decode_result::write_failed);
    close_file(read_only);
    EXPECT_EQ(file.bytes(), "");
    EXPECT_EQ(written, 0U);
}

}  // namespace
