/*
 * Checks read_line by giving it known bytes, reading a fixed number of times and comparing each
 * text and success flag with a written-out list. Two of the case tables feed one parameterised
 * test through read_all; the other tables are looped over inside their own tests. Helpers build
 * UTF-16 bytes and filler of an exact size, so that a mark or a CR LF falls right at the edge of a
 * 4096-byte read. The namespace-scope strings and tables are initialised in the order they are
 * defined, so a string that a table uses must stand above that table.
 */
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
    // Exactly the characters of the line, NULs included, so its size is the length that read_line
    // gave.
    std::string text;
    // What read_line returned; it alone tells an empty line from the end of the input.
    bool got;
};

// EXPECT_EQ on whole vectors needs this, and finds it because it stands in the same namespace as
// the type.
bool operator==(const delivered& a, const delivered& b) {
    return a.text == b.text && a.got == b.got;
}

// GoogleTest calls this by its name to show a value in a failure message.
void PrintTo(const delivered& d, std::ostream* os) {
    *os << (d.got ? "line" : "ended") << " of " << d.text.size() << " \"";
    // Taken as unsigned, a byte such as 0x8F prints as \x8f; as a signed char it would turn into a
    // negative int and print with leading f digits.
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
    // An EXPECT, since the ASSERT macros return without a value and so do not compile in a
    // function that returns a vector.
    EXPECT_NE(input, no_file);
    line_reader reader(input);
    // One buffer serves all the reads and is not cleared between them, so what a longer line left
    // behind would show if a later length were wrong; "shorter line after longer" relies on this.
    line_buffer line;
    std::vector<delivered> result;
    for (int i = 0; i < reads; ++i) {
        const bool got = read_line(reader, line);
        EXPECT_GE(line.length, 0);
        // A full piece has length 255, and text has 256 elements, so text[255] is still there to
        // hold the NUL checked next.
        EXPECT_LE(line.length, line_capacity);
        EXPECT_EQ(line.text[line.length], '\0');
        // The length is passed on purpose: built from the pointer alone, the string would stop at
        // the first NUL and "a\0b" would arrive as "a".
        result.push_back({std::string(line.text, line.length), got});
    }
    close_file(input);
    return result;
}

// The count must not be negative, as the cast would make a huge size of it.
std::string repeat(char c, int n) {
    return std::string(static_cast<std::size_t>(n), c);
}

// Both have empty text and differ in the flag alone: `ended` is a read that found nothing, `blank`
// a line with nothing before its line end.
const delivered ended{"", false};
const delivered blank{"", true};

// The number of entries in `reads` is also the number of calls made, so a case ends in `ended` to
// prove that nothing more comes, and in a second one to prove that the end is sticky.
struct read_case {
    const char* name;
    std::string bytes;
    std::vector<delivered> reads;
};

// The two sides of the limit: after 254 characters the line end is still taken in the same read,
// after 255 the piece is full and the line end is left for the next read.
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

// The long cases follow from the 255 limit. 300 characters come as 255 and 45; 510 come as 255 and
// 255, and the line end left over gives a blank line. A CR counts as a character only when no LF
// follows: 254 characters and CR LF are one line, while 254, a lone CR and "x" are a full piece
// ending in the CR, then "x".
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

// Holds no state; it only carries the case. The instantiated tests are listed under Cases/ReadLine
// and Encodings/ReadLine, apart from the plain ReadLine tests below.
class ReadLine : public testing::TestWithParam<read_case> {};

TEST_P(ReadLine, DeliversLines) {
    const read_case& c = GetParam();
    EXPECT_EQ(read_all(c.bytes, static_cast<int>(c.reads.size())), c.reads);
}

// GoogleTest needs the generated names to be unique within one instantiation.
INSTANTIATE_TEST_SUITE_P(Cases, ReadLine, testing::ValuesIn(read_cases), case_name());

// The same text as UTF-16 with its byte-order mark, each byte one unit; and
// units of any value, without a mark.
std::string utf16_units(const std::vector<unsigned>& units, bool low_first) {
    std::string bytes;
    for (const unsigned unit : units) {
        // Units are expected to fit in 16 bits. 0x010A splits into low 0x0A and high 0x01, and so
        // is written 0A 01 with the low byte first.
        const char low = static_cast<char>(unit & 0xFF);
        const char high = static_cast<char>(unit >> 8);
        // The braces make a string of exactly two characters, so a zero byte is kept.
        bytes += low_first ? std::string{low, high} : std::string{high, low};
    }
    return bytes;
}

std::string utf16(const std::string& text, bool low_first) {
    // One value gives the right mark either way: U+FEFF is written FF FE with the low byte first
    // and FE FF with the high byte first.
    std::vector<unsigned> units{0xFEFF};
    // Unsigned, so that byte 0x8F becomes unit 0x008F; sign-extended it would become 0xFF8F, which
    // reads as '?'.
    for (const unsigned char c : text)
        units.push_back(c);
    return utf16_units(units, low_first);
}

// This and utf16be fix the byte order so that they fit the one-argument function pointer in
// split_case.
std::string utf16le(const std::string& text) {
    return utf16(text, true);
}

std::string utf16be(const std::string& text) {
    return utf16(text, false);
}

const std::string utf8_mark = "\xEF\xBB\xBF";

// Exactly `characters` characters of lines of 'a', 99 and an LF at a time
// and a shorter last line, so that what follows starts a later read; and
// what reading them and then `after` delivers.
std::string filler(int characters) {
    std::string s;
    for (; characters >= 100; characters -= 100)
        s += repeat('a', 99) + "\n";
    // The LF is counted in the total, hence the one 'a' fewer. 4096 gives 40 lines of 100 bytes,
    // then 95 'a' and an LF; a remainder of 1 is a lone LF, and a remainder of 0 adds nothing.
    return characters > 0 ? s + repeat('a', characters - 1) + "\n" : s;
}

// Splits the count just as filler does, and the two must be kept in step and called with the same
// number. For 4096 it gives 40 lines of 99, one of 95, then `after`.
std::vector<delivered> filler_then(int characters, const std::vector<delivered>& after) {
    std::vector<delivered> reads;
    for (; characters >= 100; characters -= 100)
        reads.push_back({repeat('a', 99), true});
    if (characters > 0)
        reads.push_back({repeat('a', characters - 1), true});
    reads.insert(reads.end(), after.begin(), after.end());
    return reads;
}

// Units above 255 whose low byte alone would be LF, CR, Ctrl-Z, NUL or a
// separator, and a lone surrogate.
const std::vector<unsigned> wide_units{'a',    0x010A, 0x200D, 0x011A, 0x0100,
                                       0x262C, 0xD83D, 'b',    '\n'};

// The six question marks stand for the six wide units: a reader that looked at the low byte alone
// would break the line at 0x010A and end the input at 0x011A. The filler sizes leave room for the
// mark: 3 bytes and 4093 characters, or 2 bytes and 2047 two-byte units, both fill 4096. Literals
// such as "\xFF\xFE" "a" are split because a hex escape would take the 'a' as one more digit.
const read_case encoded_cases[] = {
    {"utf-16 le lines",
     utf16le("one\r\ntwo\nthree"),
     {{"one", true}, {"two", true}, {"three", true}, ended}},
    {"utf-16 be lines",
     utf16be("one\r\ntwo\nthree"),
     {{"one", true}, {"two", true}, {"three", true}, ended}},
    {"utf-16 le mark alone", "\xFF\xFE", {ended, ended}},
    {"utf-16 be mark alone", "\xFE\xFF", {ended, ended}},
    {"utf-16 lone cr is a character", utf16le("a\rb\r\r\n"), {{"a\rb\r", true}, ended}},
    {"utf-16 ctrl-z unit ends the input",
     utf16le("one\r\ntw\x1Ao\r\nthree\r\n"),
     {{"one", true}, {"tw", true}, ended, ended}},
    {"utf-16 be ctrl-z unit ends the input", utf16be("a\n\x1A\n"), {{"a", true}, ended}},
    {"utf-16 nul unit is a character",
     utf16le(std::string("a\0b\n\0", 5)),
     {{std::string("a\0b", 3), true}, {std::string("\0", 1), true}, ended}},
    {"utf-16 units below 256 are their bytes",
     utf16be("\x8F\xC5\xFF\xFE\n"),
     {{"\x8F\xC5\xFF\xFE", true}, ended}},
    {"utf-16 le units above 255 are question marks",
     "\xFF\xFE" + utf16_units(wide_units, true),
     {{"a??????b", true}, ended}},
    {"utf-16 be units above 255 are question marks",
     "\xFE\xFF" + utf16_units(wide_units, false),
     {{"a??????b", true}, ended}},
    {"utf-16 le surrogate pair is two question marks",
     "\xFF\xFE" + utf16_units({'a', 0xD83D, 0xDE00, 'b', '\n'}, true),
     {{"a??b", true}, ended}},
    {"utf-16 be surrogate pair is two question marks",
     "\xFE\xFF" + utf16_units({0xDBFF, 0xDFFF, 'b', '\n'}, false),
     {{"??b", true}, ended}},
    {"utf-16 second mark is a question mark",
     "\xFF\xFE" + utf16_units({0xFEFF, 'x'}, true),
     {{"?x", true}, ended}},
    {"utf-16 odd last byte ends the input",
     utf16le("one\r\ntwo") + "x",
     {{"one", true}, {"two", true}, ended}},
    {"utf-16 odd last byte is no line end", utf16le("a\r") + "\n", {{"a\r", true}, ended}},
    {"utf-16 mark and one byte", "\xFF\xFE\n", {ended}},
    {"utf-16 255 characters leave the line end",
     utf16le(a255 + "\r\nx"),
     {{a255, true}, blank, {"x", true}, ended}},
    {"utf-16 300 characters in two pieces",
     utf16be(repeat('b', 300) + "\n"),
     {{repeat('b', 255), true}, {repeat('b', 45), true}, ended}},
    {"utf-16 utf-8 mark inside is text",
     utf16le(utf8_mark + "x\n"),
     {{utf8_mark + "x", true}, ended}},
    {"utf-16 without a mark is read byte for byte",
     utf16_units({'o', 'k', '\n', 'x'}, true),
     {{std::string("o\0k\0", 4), true}, {std::string("\0x\0", 3), true}, ended}},
    {"utf-8 mark skipped before a 254-character header",
     utf8_mark + a254 + "\r\nx\r\n",
     {{a254, true}, {"x", true}, ended}},
    {"utf-8 mark alone", utf8_mark, {ended, ended}},
    {"utf-8 mark before an empty line", utf8_mark + "\r\nx", {blank, {"x", true}, ended}},
    {"utf-8 mark later is text",
     "a\n" + utf8_mark + "b\n",
     {{"a", true}, {utf8_mark + "b", true}, ended}},
    {"second utf-8 mark is text", utf8_mark + utf8_mark + "\n", {{utf8_mark, true}, ended}},
    {"utf-16 mark after a utf-8 mark is text",
     utf8_mark + "\xFF\xFE" + "a\n",
     {{"\xFF\xFE"
       "a",
       true},
      ended}},
    // A read takes 4096 bytes: the same bytes as a mark, or the unit
    // U+FEFF, where a later read begins are characters like any other.
    {"utf-8 mark at the start of the second read is text", filler(4096) + utf8_mark + "b\n",
     filler_then(4096, {{utf8_mark + "b", true}, ended})},
    {"utf-8 mark at the start of the file and of the second read",
     utf8_mark + filler(4093) + utf8_mark + "b\n",
     filler_then(4093, {{utf8_mark + "b", true}, ended})},
    {"utf-16 le mark unit at the start of the second read",
     utf16le(filler(2047)) + utf16_units({0xFEFF, 'b', '\n'}, true),
     filler_then(2047, {{"?b", true}, ended})},
    {"utf-16 be mark unit at the start of the third read",
     utf16be(filler(2047 + 2048)) + utf16_units({0xFEFF, 'b', '\n'}, false),
     filler_then(2047 + 2048, {{"?b", true}, ended})},
    {"part of a utf-8 mark is text", "\xEF\xBBx\n", {{"\xEF\xBBx", true}, ended}},
    {"one byte of a utf-16 mark is text", "\xFF", {{"\xFF", true}, ended}},
    {"mark bytes the wrong way round are text",
     "\xFE\xFE"
     "a\n",
     {{"\xFE\xFE"
       "a",
       true},
      ended}},
};

// Runs the same test body over the second table; the prefix must differ from the one used for the
// first.
INSTANTIATE_TEST_SUITE_P(Encodings, ReadLine, testing::ValuesIn(encoded_cases), case_name());

// The 43 reads are 40 filler lines, the line of 'b', "last" and the end. The CR is byte 4095
// counted from 0, so the reader cannot tell whether it ends the line until it has fetched the next
// chunk.
TEST(ReadLine, CrLfSplitAcrossChunks) {
    const std::vector<delivered> reads =
        read_all(before_split + repeat('b', 95) + "\r\nlast\n", 43);
    // Stops the test here if the count is off, since the lines below index up to 42.
    ASSERT_EQ(reads.size(), 43u);
    // The last filler line, checked to show that no line was lost or added before the split.
    EXPECT_EQ(reads[39], (delivered{repeat('a', 99), true}));
    EXPECT_EQ(reads[40], (delivered{repeat('b', 95), true}));
    EXPECT_EQ(reads[41], (delivered{"last", true}));
    EXPECT_EQ(reads[42], ended);
}

// A CR as the last character of a read and its LF first in the next, with
// the mark counted: a read takes 4096 bytes, so after a UTF-16 mark the
// first read holds 2047 characters and each later one 2048.
struct split_case {
    const char* name;
    // A plain function pointer; the lambda in the table converts to it because it captures
    // nothing.
    std::string (*encode)(const std::string&);
    // Counted in characters of the text, without the mark, and at least 100, so that there is a
    // full line before the split one to check.
    int cr_at;  // characters before the CR
};

// After a 2-byte mark, character 2046 is bytes 4094 and 4095, the end of the first read. The
// second read holds characters 2047 to 4094, so its last is 2047 + 2047. After a 3-byte mark,
// character 4092 is byte 4095.
const split_case split_cases[] = {
    {"utf-16 le, end of the first read", utf16le, 2046},
    {"utf-16 be, end of the second read", utf16be, 2047 + 2047},
    {"utf-8 mark, end of the first read", [](const std::string& text) { return utf8_mark + text; },
     4092},
};

TEST(ReadLine, EncodedCrLfSplitAcrossReads) {
    for (const split_case& c : split_cases) {
        // Adds the case's name to a failure, which would otherwise not tell which turn of the loop
        // it came from.
        SCOPED_TRACE(c.name);
        const int full_lines = c.cr_at / 100;
        std::string text;
        for (int i = 0; i < full_lines; ++i)
            text += repeat('a', 99) + "\n";
        // Fills up to the CR: for 2046 there are 20 full lines and 46 'b', for 4094 there are 40
        // and 94.
        const std::string split_line = repeat('b', c.cr_at - 100 * full_lines);
        text += split_line + "\r\nlast\n";
        // Three reads follow the full lines: the split line, "last" and the end.
        const std::vector<delivered> reads = read_all(c.encode(text), full_lines + 3);
        ASSERT_EQ(reads.size(), static_cast<std::size_t>(full_lines + 3));
        EXPECT_EQ(reads[full_lines - 1], (delivered{repeat('a', 99), true}));
        EXPECT_EQ(reads[full_lines], (delivered{split_line, true}));
        EXPECT_EQ(reads[full_lines + 1], (delivered{"last", true}));
        EXPECT_EQ(reads[full_lines + 2], ended);
    }
}

// Reads that give a few bytes at a time, as from a pipe, may cut a mark or
// a UTF-16 unit in two.  Each write is a read of its own.
struct short_read_case {
    const char* name;
    // Where one string stops and the next starts is what is tested; joined together they are the
    // whole input.
    std::vector<std::string> writes;
    std::vector<delivered> reads;
};

// In the first case the mark is cut after FF, and 'a' comes without its high byte, which must be
// joined to it from the next read; the CR unit and its LF are cut apart too, and the final "c" is
// half a unit, so it ends the input. Where only EF BB comes before the end, the reader has to give
// those bytes back as text.
const short_read_case short_read_cases[] = {
    {"utf-16 units cut by reads",
     {"\xFF",
      "\xFE"
      "a",
      std::string("\0\r\0", 3), "\n", std::string("\0b\0\n\0", 5), "c"},
     {{"a", true}, {"b", true}, ended}},
    {"utf-16 mark alone in a read", {"\xFE\xFF", std::string("\0a\0\n", 4)}, {{"a", true}, ended}},
    {"utf-8 mark over three reads", {"\xEF", "\xBB", "\xBFx\n"}, {{"x", true}, ended}},
    {"utf-8 mark alone in a read", {utf8_mark, "x\n"}, {{"x", true}, ended}},
    {"part of a mark, then the end", {"\xEF", "\xBB"}, {{"\xEF\xBB", true}, ended}},
    {"plain bytes", {"a", "b\r", "\nc"}, {{"ab", true}, {"c", true}, ended}},
};

TEST(ReadLine, ShortReads) {
    for (const short_read_case& c : short_read_cases) {
        SCOPED_TRACE(c.name);
        const int input = open_pieces(c.writes);
        // A failure here leaves the whole test, so the cases after it do not run.
        ASSERT_NE(input, no_file);
        line_reader reader(input);
        line_buffer line;
        std::vector<delivered> result;
        for (std::size_t i = 0; i < c.reads.size(); ++i) {
            const bool got = read_line(reader, line);
            result.push_back({std::string(line.text, line.length), got});
        }
        close_file(input);
        EXPECT_EQ(result, c.reads);
    }
}

// Whether the reader says that a file without a mark looks like UTF-16: a
// NUL at every other byte of its start, and only then.
struct utf16_look_case {
    const char* name;
    std::string bytes;
    // The value that looks_utf16 must have after the first line is read.
    bool looks;
};

// The NULs may stand at the odd or the even places, but must do so from the very start: in
// "ab\0c\0d" they stand at places 2 and 4, counted from 0, while place 0 holds 'a', so it does not
// count. With a mark the units are decoded, and the flag stays false.
const utf16_look_case utf16_look_cases[] = {
    {"low byte first, no mark", std::string("a\0b\0\r\0\n\0", 8), true},
    {"high byte first, no mark", std::string("\0a\0b\0\r\0\n", 8), true},
    {"with a mark it is UTF-16, read as such",
     std::string("\xFF\xFE"
                 "a\0b\0",
                 6),
     false},
    {"plain bytes", "ab,cd\r\n", false},
    {"a NUL or two among the bytes", std::string("a\0bc\0d", 6), false},
    {"one unit is too few to tell", std::string("a\0", 2), false},
    {"a NUL at every other byte after a first line of bytes", std::string("ab\0c\0d", 6), false},
};

TEST(ReadLine, SaysWhenBytesLookLikeUtf16) {
    for (const utf16_look_case& c : utf16_look_cases) {
        const test_file file("line_input_test.tmp", c.bytes);
        const int input = open_for_reading(file.name());
        ASSERT_NE(input, no_file);
        line_reader reader(input);
        line_buffer line;
        // One read is enough, as the reader settles the encoding on its first read of the file;
        // the line itself does not matter here.
        read_line(reader, line);
        EXPECT_EQ(reader.looks_utf16, c.looks) << c.name;
        close_file(input);
    }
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
    // Reads on from the same descriptor, so it counts just the bytes the reader has not yet
    // fetched; zero or a negative result ends the loop and is not added.
    for (long got; (got = read_some(input, rest, sizeof rest)) > 0;)
        left += got;
    // The file is 6 + 100000 bytes. Though the first line takes only 6 of them, the reader has
    // fetched a full chunk of 4096, which leaves 95910.
    EXPECT_EQ(left, 100006 - static_cast<long>(sizeof reader.chunk));
    close_file(input);
}

}  // namespace
