// Record decoding: one data line of eight field pairs becomes eight hex
// records, each put in the listing's bytes as its own line.
//
// A pair is a first field ended by ',' and a second field ended by ',' or
// ';'.  A record is the last three characters before the second separator
// followed by the last two before the first, copied by position whatever
// they are, with a leading space made '0'.  Whatever follows the sixteenth
// separator is ignored.
#pragma once

#include <cstddef>

#include "line_input.h"

namespace romconv {

inline constexpr int records_per_line = 8;
inline constexpr int record_length = 5;
// The most one data line's records take: eight of five characters, each
// with its CR LF.
inline constexpr std::size_t line_record_bytes =
    std::size_t{records_per_line} * (record_length + 2);

// Five characters and a NUL.  A NUL among the five (the line held a NUL
// byte) ends the record early.
struct hex_record {
    char text[record_length + 1];
};

// Whether the record is a word that loads: exactly five hex digits (0-9,
// A-F, a-f).  A record cut short by a NUL is not.
bool is_hex_word(const hex_record& record);

// The records of one line that are not hex words, among those put in the
// listing: how many, and the first of them with its pair's place on the line
// (from 0).  `first_pair` and `first` mean something only when `count` is
// not 0.
struct odd_records {
    int count;
    int first_pair;
    hex_record first;
};

enum class decode_result {
    decoded,    // all eight records put in the listing
    malformed,  // a separator is missing, or the first comma stands before
                // position 2; the records before the fault are put in the
                // listing and nothing after it is
};

// Decodes `line` and puts its records, each followed by CR LF, at `into` +
// `length`, moving `length` past them: `into` has room for
// line_record_bytes more.  Tells in `odd` which of them were not hex words.
// Nothing is written anywhere: the run writes the listing once it is whole.
decode_result decode_data_line(const line_buffer& line, char* into, std::size_t& length,
                               odd_records& odd);

}  // namespace romconv
