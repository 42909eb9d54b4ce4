/*
 * Checks two pure functions, locale_is_utf8 and show_bytes, through tables of cases, without
 * touching the environment or a terminal. Each row of a table becomes one test: the suite passes
 * it as the parameter, the test body calls the function on its inputs and compares the result with
 * the row's last field. A new case therefore needs only a new row.
 */
#include "console.h"

#include <gtest/gtest.h>

#include "test_support.h"

#include <ostream>
#include <string>

using namespace romconv;

namespace {

// The three variables as the environment would hold them; null for one
// that is not set.
struct locale_case {
    const char* name;
    const char* lc_all;
    const char* lc_ctype;
    const char* lang;
    bool utf8;
};

// The near misses end the scan at different points: in "C.UT" the NUL stands where 'f' should be,
// in "utf" where the digit should be, and "UTF-16" gets as far as the '1'.
const locale_case locale_cases[] = {
    {"nothing set", nullptr, nullptr, nullptr, false},
    {"lang utf 8", nullptr, nullptr, "C.UTF-8", true},
    {"lang utf8 lower case", nullptr, nullptr, "en_DK.utf8", true},
    {"lang mixed case", nullptr, nullptr, "da_DK.Utf-8", true},
    {"lang utf8 with modifier", nullptr, nullptr, "de_DE.UTF8@euro", true},
    {"lang plain c", nullptr, nullptr, "C", false},
    {"lang latin 1", nullptr, nullptr, "da_DK.ISO-8859-1", false},
    {"lang another unicode encoding", nullptr, nullptr, "en_US.UTF-16", false},
    {"lang cut short", nullptr, nullptr, "C.UT", false},
    {"utf alone", nullptr, nullptr, "utf", false},
    // A name that is the encoding alone, as some terminals send it over ssh.
    {"lc ctype utf 8 alone", nullptr, "UTF-8", nullptr, true},
    {"lang utf8 alone lower case", nullptr, nullptr, "utf8", true},
    // The first that is set and not empty decides, whatever the others say.
    {"lc all c over lang utf 8", "C", nullptr, "C.UTF-8", false},
    {"lc all utf 8 over lang c", "C.UTF-8", nullptr, "C", true},
    {"lc all over lc ctype", "POSIX", "C.UTF-8", "C.UTF-8", false},
    {"lc ctype over lang", nullptr, "C.UTF-8", "C", true},
    {"lc ctype c over lang utf 8", nullptr, "C", "C.UTF-8", false},
    {"empty lc all passed over", "", nullptr, "C.UTF-8", true},
    {"empty lc all and lc ctype passed over", "", "", "C.UTF-8", true},
    {"all empty", "", "", "", false},
};

// GoogleTest finds this by the argument's type, so it stays in that type's namespace; without it a
// failure would print the struct's raw bytes.
void PrintTo(const locale_case& c, std::ostream* os) {
    *os << c.name;
}

class LocaleIsUtf8 : public testing::TestWithParam<locale_case> {};

TEST_P(LocaleIsUtf8, FirstSetVariableDecides) {
    const locale_case& c = GetParam();
    EXPECT_EQ(locale_is_utf8(c.lc_all, c.lc_ctype, c.lang), c.utf8);
}

INSTANTIATE_TEST_SUITE_P(Cases, LocaleIsUtf8, testing::ValuesIn(locale_cases), case_name());

struct shown_case {
    const char* name;
    // A std::string, since a NUL among the bytes must count; the escaped text holds none, so a
    // plain pointer does for `shown`.
    std::string bytes;
    const char* shown;
};

const shown_case shown_cases[] = {
    {"nothing", "", ""},
    {"hex digits as they are", "6D4a3", "6D4a3"},
    {"printable ascii as it is", " ,;G~!", " ,;G~!"},
    {"quote", "1\"2", "1\\x222"},
    {"backslash", "1\\2", "1\\x5C2"},
    {"tab", "\t2B1A", "\\x092B1A"},
    {"cr and lf", "\r\n", "\\x0D\\x0A"},
    {"nul", std::string("1\0002", 3), "1\\x002"},
    {"below space", "\x1F", "\\x1F"},
    {"delete", "\x7F", "\\x7F"},
    {"the letter of the messages", "\x8F", "\\x8F"},
    {"bytes of 128 and up", "\x80\xC3\x85\xFF", "\\x80\\xC3\\x85\\xFF"},
    {"five odd bytes, the longest a word shows", "\t\t\t\t\t", "\\x09\\x09\\x09\\x09\\x09"},
};

void PrintTo(const shown_case& c, std::ostream* os) {
    *os << c.name;
}

class ShowBytes : public testing::TestWithParam<shown_case> {};

TEST_P(ShowBytes, PrintableAsciiOrEscaped) {
    const shown_case& c = GetParam();
    // Room for four characters a byte, and a guard beyond it.
    std::string into(4 * c.bytes.size() + 1, '#');
    char* const end = show_bytes(c.bytes.data(), c.bytes.size(), into.data());
    EXPECT_EQ(std::string(into.data(), end), c.shown);
    // The guard is tight only where every byte is escaped: five tabs fill 20 characters, and the
    // '#' is at index 20.
    EXPECT_EQ(into.back(), '#');
}

INSTANTIATE_TEST_SUITE_P(Cases, ShowBytes, testing::ValuesIn(shown_cases), case_name());

}  // namespace
