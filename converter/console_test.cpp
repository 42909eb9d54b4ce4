#include "console.h"

#include <gtest/gtest.h>

#include "test_support.h"

#include <ostream>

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

void PrintTo(const locale_case& c, std::ostream* os) {
    *os << c.name;
}

class LocaleIsUtf8 : public testing::TestWithParam<locale_case> {};

TEST_P(LocaleIsUtf8, FirstSetVariableDecides) {
    const locale_case& c = GetParam();
    EXPECT_EQ(locale_is_utf8(c.lc_all, c.lc_ctype, c.lang), c.utf8);
}

INSTANTIATE_TEST_SUITE_P(Cases, LocaleIsUtf8, testing::ValuesIn(locale_cases),
                         [](const testing::TestParamInfo<locale_case>& info) {
                             return test_name(info.param.name);
                         });

}  // namespace
