#include "test_support.h"

#include <gtest/gtest.h>

#include "file_io.h"

#include <string>
#include <vector>

using namespace romconv;

namespace {

// The short-read tests of the line reader hold only while each piece comes
// back from one read, as it was given: from a byte stream the pieces would
// run together, and those tests would read whole lines.
TEST(OpenPieces, EachReadGivesOnePieceAsItWasGiven) {
    const std::vector<std::string> pieces{"\xEF",
                                          "\xBB",
                                          "\xBFx\n",
                                          "a",
                                          "b\r",
                                          "\nc",
                                          std::string("\0\r\0", 3),
                                          std::string(300, 'p')};
    const int input = open_pieces(pieces);
    ASSERT_NE(input, no_file);
    char into[4096];
    for (const std::string& piece : pieces) {
        const long got = read_some(input, into, sizeof into);
        ASSERT_GT(got, 0);
        EXPECT_EQ(std::string(into, static_cast<std::size_t>(got)), piece);
    }
    EXPECT_EQ(read_some(input, into, sizeof into), 0);
    close_file(input);
}

}  // namespace
