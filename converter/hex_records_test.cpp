#include "hex_records.h"

#include <gtest/gtest.h>

#include "test_support.h"

#include <cstring>
#include <memory>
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
    std::size_t length;  // where the decoder said its records end
    odd_records odd;
};

decoded decode(const line_buffer& line) {
    // Room for one line's records and no more: a record put past it is
    // caught by the sanitizers.
    const auto into = std::make_unique<char[]>(line_record_bytes);
    std::size_t length = 0;
    // What an earlier line left: the decoder starts every line afresh.
    odd_records odd{3, 5, {"left"}};
    const decode_result result = decode_data_line(line, into.get(), length, odd);
    return {result, std::string(into.get(), length), length, odd};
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
    {"three digit second field", "  1A, 2B3," + seven_pairs, decode_result::decoded,
     "2B31A\r\n" + seven_records},
    {"leading space made zero", "  1A,  2B," + seven_pairs, decode_result::decoded,
     "02B1A\r\n" + seven_records},
    {"short second field takes the comma", " 3C,2D," + seven_pairs, decode_result::decoded,
     ",2D3C\r\n" + seven_records},
    {"one character second field", " 4E, F," + seven_pairs, decode_result::decoded,
     ", F4E\r\n" + seven_records},
    {"blank second field", " 5A,   ," + seven_pairs, decode_result::decoded,
     "0  5A\r\n" + seven_records},
    {"semicolon ends the last field", seven_pairs + " 4D, 6E8;", decode_result::decoded,
     seven_records + "6E84D\r\n"},
    {"tab in first position kept", "  1A,\t2B," + seven_pairs, decode_result::decoded,
     "\t2B1A\r\n" + seven_records},
    {"space in second position kept", "  1A,2 B," + seven_pairs, decode_result::decoded,
     "2 B1A\r\n" + seven_records},
    {"semicolon inside a first field", " ;1A, 2B3," + seven_pairs, decode_result::decoded,
     "2B31A\r\n" + seven_records},
    {"semicolon right before the comma", "1A;, 2B3," + seven_pairs, decode_result::decoded,
     "2B3A;\r\n" + seven_records},
    {"non-hex characters copied", " xy, ghi," + seven_pairs, decode_result::decoded,
     "ghixy\r\n" + seven_records},
    {"nul in a record ends it", std::string(" 1\0, 2B3,", 9) + seven_pairs, decode_result::decoded,
     "2B31\r\n" + seven_records},
    {"nul first ends it at once", std::string("  1A,\0\0\0,", 9) + seven_pairs,
     decode_result::decoded, "\r\n" + seven_records},
    {"fields past the sixteenth ignored", plain_pairs + " 99, 999, junk", decode_result::decoded,
     plain_records},
    {"line ends at the sixteenth separator", plain_pairs, decode_result::decoded, plain_records},
    {"first comma at position 2", "1A, 2B3," + seven_pairs, decode_result::decoded,
     "2B31A\r\n" + seven_records},
    {"cr in a field copied", "  1A,\r2B," + seven_pairs, decode_result::decoded,
     "\r2B1A\r\n" + seven_records},
    {"space at the start of the low part kept", "  A, 123," + seven_pairs, decode_result::decoded,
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
    EXPECT_EQ(d.length, c.output.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, DecodeDataLine, testing::ValuesIn(decode_cases), case_name());

struct odd_case {
    const char* name;
    std::string line;
    decode_result result;
    int count;
    int first_pair;  // when count is not 0
    const char* first;
};

const odd_case odd_cases[] = {
    {"none in plain pairs", plain_pairs, decode_result::decoded, 0, 0, ""},
    {"lower case digits are hex", " ab, cde,  0f, 9a1," + seven_pairs.substr(10),
     decode_result::decoded, 0, 0, ""},
    {"low part of one digit", " 3, 6D4," + seven_pairs, decode_result::decoded, 1, 0, "6D4 3"},
    {"short high part after the comma, last pair", seven_pairs + " 3C,2D,", decode_result::decoded,
     1, 7, ",2D3C"},
    {"high part of one digit", "  00, 000, 4E, F," + seven_pairs.substr(10), decode_result::decoded,
     1, 1, ", F4E"},
    {"the first of several named", "  00, 000,  1A,\t2B, xy, ghi," + seven_pairs.substr(20),
     decode_result::decoded, 2, 1, "\t2B1A"},
    {"cut short by a nul", std::string("  00, 000, 1\0, 2B3,", 19) + seven_pairs.substr(10),
     decode_result::decoded, 1, 1, "2B31"},
    {"the records before a fault count", " 3, 6D4,  00, 000,  01", decode_result::malformed, 1, 0,
     "6D4 3"},
};

class OddRecords : public testing::TestWithParam<odd_case> {};

TEST_P(OddRecords, CountedAndFirstNamed) {
    const odd_case& c = GetParam();
    const decoded d = decode(make_line(c.line));
    EXPECT_EQ(d.result, c.result);
    EXPECT_EQ(d.odd.count, c.count);
    if (c.count > 0) {
        EXPECT_EQ(d.odd.first_pair, c.first_pair);
        EXPECT_STREQ(d.odd.first.text, c.first);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, OddRecords, testing::ValuesIn(odd_cases), case_name());

struct word_case {
    const char* name;
    std::string text;  // the record's five characters
    bool hex;
};

const word_case word_cases[] = {
    {"digits", "01239", true},
    {"upper case letters", "ABCDF", true},
    {"lower case letters", "abcdf", true},
    {"mixed", "6d4A0", true},
    {"space inside", "6D4 3", false},
    {"comma first", ",2D3C", false},
    {"g", "2G31A", false},
    {"lower case g last", "2B31g", false},
    {"tab first", "\t2B1A", false},
    {"cr", "2B\r1A", false},
    {"just below 0", "/0000", false},
    {"just above 9", "0000:", false},
    {"just below A", "00@00", false},
    {"just below a", "000`0", false},
    {"byte 8F", "2B3\217A", false},
    {"A with the high bit set", "\3010000", false},
    {"nul in the middle", std::string("2B\0001A", 5), false},
    {"nul last", std::string("2B31\0", 5), false},
    {"nul first", std::string("\0002B31", 5), false},
};

class IsHexWord : public testing::TestWithParam<word_case> {};

TEST_P(IsHexWord, FiveHexDigits) {
    const word_case& c = GetParam();
    hex_record record{};
    std::memcpy(record.text, c.text.data(), record_length);
    EXPECT_EQ(is_hex_word(record), c.hex);
}

INSTANTIATE_TEST_SUITE_P(Cases, IsHexWord, testing::ValuesIn(word_cases), case_name());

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
    EXPECT_EQ(d.result, decode_result::decoded);
    EXPECT_EQ(d.output, "ABC10\r\nABC11\r\nABC12\r\nABC13\r\nABC14\r\nABC15\r\nABC16\r\nABC17\r\n");
}

TEST(DecodeDataLine, PutsRecordsAfterThoseBefore) {
    // The run decodes every line into one listing: a line's records go
    // after the earlier lines', which stay as they are.
    char into[2 * line_record_bytes];
    std::size_t length = 0;
    odd_records odd{};
    ASSERT_EQ(decode_data_line(make_line(plain_pairs), into, length, odd), decode_result::decoded);
    ASSERT_EQ(decode_data_line(make_line(" 3, 6D4," + seven_pairs), into, length, odd),
              decode_result::decoded);
    EXPECT_EQ(std::string(into, length), plain_records + "6D4 3\r\n" + seven_records);
    EXPECT_EQ(odd.count, 1);
}

}  // namespace
