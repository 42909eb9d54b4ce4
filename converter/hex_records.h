// Record decoding: one data line of eight field pairs becomes eight hex
// records, each written to the output as its own line.
//
// A pair is a first field ended by ',' and a second field ended by ',' or
// ';'.  A record is the last three characters before the second separator
// followed by the last two before the first, copied by position whatever
// they are, with a leading space made '0'.  Whatever follows the sixteenth
// separator is ignored.
#pragma once

#include <cstddef>

#include "file_io.h"
#include "line_input.h"

namespace romconv {

inline constexpr int records_per_line = 8;
inline constexpr int record_length = 5;

// Five characters and a NUL.  A NUL among the five (the line held a NUL
// byte) ends the record early.
struct hex_record {
    char text[record_length + 1];
};

// Whether the record is a word that loads: exactly five hex digits (0-9,
// A-F, a-f).  A record cut short by a NUL is not.
bool is_hex_word(const hex_record& record);

// The records of one line that are not hex words, among those written
// whole: how many, and the first of them with its pair's place on the line
// (from 0).  `first_pair` and `first` mean something only when `count` is
// not 0.
struct odd_records {
    int count;
    int first_pair;
    hex_record first;
};

enum class decode_result {
    written,       // all eight records written
    malformed,     // a separator is missing, or the first comma stands
                   // before position 2; the records before the fault stay
                   // written and nothing after it is
    write_failed,  // the output refused a record
};

// Decodes `line` and writes its records to `output` (file_io.h), each
// followed by CR LF and handed to the system at once.
// Adds to `written` the bytes of every record that got out whole, so that
// after a failed write the caller knows where the last whole record ends,
// and tells in `odd` which of those records were not hex words.
decode_result decode_data_line(const line_buffer& line, listing& output, std::size_t& written,
                               odd_records& odd);

}  // namespace romconv
