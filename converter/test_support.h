// What the unit tests share: files made in the current directory under a
// name of the test's choosing and removed when the test is done with them,
// input that reads back in pieces of the test's choosing, and test names
// made from the descriptions in the tables of cases.
#pragma once

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

class test_file {
public:
    test_file(std::string name, const std::string& bytes) : name_(std::move(name)) {
        std::ofstream(name_, std::ios::binary) << bytes;
    }
    ~test_file() { std::remove(name_.c_str()); }
    test_file(const test_file&) = delete;
    test_file& operator=(const test_file&) = delete;

    const char* name() const { return name_.c_str(); }

    std::string bytes() const {
        std::ifstream in(name_, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

private:
    std::string name_;
};

// "cr at end of file" becomes cr_at_end_of_file.
inline std::string test_name(const char* description) {
    std::string name;
    for (const char* p = description; *p != '\0'; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) != 0 ? *p : '_';
    return name;
}

// Names each test of a table after its case's description, its `name`: the
// name generator of INSTANTIATE_TEST_SUITE_P.
struct case_name {
    template <class param_info>
    std::string operator()(const param_info& info) const {
        return test_name(info.param.name);
    }
};

// The reading end of a pipe that holds `pieces` and whose writing end is
// closed, open as a descriptor of file_io.h.  Each read with room for it
// takes one piece, no more: the short reads a pipe may give, on every
// system.  no_file when the system could make no such pipe.
int open_pieces(const std::vector<std::string>& pieces);
