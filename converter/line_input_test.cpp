#include "line_input.h"

#include <gtest/gtest.h>

#include "file_io.h"
#include "test_support.h"

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

using namespace romconv;

namespace {

// What one read gives: the line, and whether the read found anything.
struct delivered {
    std::string text;
    bool got;
};

bool operator==(const delivered& a, const delivered& b) {
    return a.text == b.text && a.got == b.got;
}

void PrintTo(const delivered& d, std::ostream* os) {
    *os << (d.got ? "line" : "ended") << " of " << d.text.size() << " \"";
    for (unsigned char c : d.text) {
        if (c >= 32 && c < 127)
            *os << c;
        else
            *os << "\\x" << std::hex << int(c) << std::dec;
    }
    *os << "\"";
}

// Puts `bytes` in a file and reads it `reads` times.
std::vector<delivered> read_all(const std::string& bytes, int reads) {
    const test_file file("line_input_test.tmp", bytes);
    const int input = open_for_reading(file.name());
    EXPECT_NE(input, no_file);
    line_reader reader(input);
    line_buffer line;
    std::vector<delivered> result;
    for (int i = 0; i < reads; ++i) {
        const bool got = read_line(reader, line);
        EXPECT_GE(line.length, 0);
        EXPECT_LE(line.length, line_capacity);
        EXPECT_EQ(line.text[line.length], '\0');
        result.push_back({std::string(line.text, line.length), got});
    }
    close_file(input);
    return result;
}

std::string repeat(char c, int n) {
    return std::string(static_cast<std::size_t>(n), c);
}

const delivered ended{"", false};
const delivered blank{"", true};

struct read_case {
    const char* name;
    std::string bytes;
    std::vector<delivered> reads;
};

const std::string a254 = repeat('a', 254);
const std::string a255 = repeat('a', 255);

// Lines of 99 characters and LF fill 4000 bytes, so a 95-character line puts
// its CR at the last byte of the first 4096-byte chunk and its LF in the next.
const std::string before_split = [] {
    std::string s;
    for (int i = 0; i < 40; ++i)
        s += repeat('a', 99) + "\n";
    return s;
}();

const read_case read_cases[] = {
    {"crlf lines", "one\r\ntwo\r\n", {{"one", true}, {"two", true}, ended, ended}},
    {"lf lines", "one\ntwo\n", {{"one", true}, {"two", true}, ended}},
    {"mixed line ends",
     "one\ntwo\r\nthree\n",
     {{"one", true}, {"two", true}, {"three", true}, ended}},
    {"last line without line end", "one\r\ntwo", {{"one", true}, {"two", true}, ended, ended}},
    {"empty file", "", {ended, ended, ended}},
    {"empty lines", "\r\n\n", {blank, blank, ended}},
    {"lone cr is a character", "a\rb\r\n", {{"a\rb", true}, ended}},
    {"cr cr lf keeps the first cr", "a\r\r\nb", {{"a\r", true}, {"b", true}}},
    {"cr at end of file", "a\r", {{"a\r", true}, ended}},
    {"ctrl-z ends the input mid-line",
     "one\r\ntw\x1Ao\r\nthree\r\n",
     {{"one", true}, {"tw", true}, ended, ended}},
    {"ctrl-z after cr", "a\r\x1A\n", {{"a\r", true}, ended}},
    {"ctrl-z at line start", "one\n\x1A", {{"one", true}, ended}},
    {"nul is a character", std::string("a\0b\n", 4), {{std::string("a\0b", 3), true}, ended}},
    {"high bytes are characters", "\x80\xFF\x8F\n", {{"\x80\xFF\x8F", true}, ended}},
    {"254 characters in one read", a254 + "\r\nx", {{a254, true}, {"x", true}, ended}},
    {"255 characters leave the line end",
     a255 + "\r\nx",
     {{a255, true}, blank, {"x", true}, ended}},
    {"255 characters at end of file", a255, {{a255, true}, ended}},
    {"300 characters in two pieces",
     repeat('b', 300) + "\n",
     {{repeat('b', 255), true}, {repeat('b', 45), true}, ended}},
    {"510 characters in three reads",
     repeat('c', 510) + "\r\n",
     {{repeat('c', 255), true}, {repeat('c', 255), true}, blank, ended}},
    {"cr as 255th character", a254 + "\rx\n", {{a254 + "\r", true}, {"x", true}, ended}},
    {"lone cr late in a full piece",
     repeat('a', 253) + "\rxy\n",
     {{repeat('a', 253) + "\rx", true}, {"y", true}, ended}},
    {"cr lf after 254 characters", a254 + "\r\n", {{a254, true}, ended}},
    {"shorter line after longer", "abcdef\nab\n", {{"abcdef", true}, {"ab", true}}},
};

class ReadLine : public testing::TestWithParam<read_case> {};

TEST_P(ReadLine, DeliversLines) {
    const read_case& c = GetParam();
    EXPECT_EQ(read_all(c.bytes, static_cast<int>(c.reads.size())), c.reads);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadLine, testing::ValuesIn(read_cases),
                         [](const testing::TestParamInfo<read_case>& info) {
                             return test_name(info.param.name);
                         });

TEST(ReadLine, CrLfSplitAcrossChunks) {
    const std::vector<delivered> reads =
        read_all(before_split + repeat('b', 95) + "\r\nlast\n", 43);
    ASSERT_EQ(reads.size(), 43u);
    EXPECT_EQ(reads[39], (delivered{repeat('a', 99), true}));
    EXPECT_EQ(reads[40], (delivered{repeat('b', 95), true}));
    EXPECT_EQ(reads[41], (delivered{"last", true}));
    EXPECT_EQ(reads[42], ended);
}

TEST(ReadLine, LongFileReadsOnlyWhatItNeeds) {
    // The reader must not run ahead through the file: after the first line
    // it has asked the system for one chunk and no more.
    const test_file file("line_input_test.tmp", "first\n" + repeat('z', 100000));
    const int input = open_for_reading(file.name());
    ASSERT_NE(input, no_file);
    line_reader reader(input);
    line_buffer line;
    EXPECT_TRUE(read_line(reader, line));
    char rest[4096];
    long left = 0;
    for (long got; (got = read_some(input, rest, sizeof rest)) > 0;)
        left += got;
    EXPECT_EQ(left, 100006 - static_cast<long>(sizeof reader.chunk));
    close_file(input);
}

}  // namespace
