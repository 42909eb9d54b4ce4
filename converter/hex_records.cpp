#include "hex_records.h"

#include <array>

namespace romconv {

namespace {

// 1 for each byte that is a hex digit, 0 for every other.
constexpr std::array<unsigned char, 256> hex_digits = [] {
    std::array<unsigned char, 256> digits{};
    for (char c = '0'; c <= '9'; ++c)
        digits[static_cast<unsigned char>(c)] = 1;
    for (char c = 'A'; c <= 'F'; ++c) {
        digits[static_cast<unsigned char>(c)] = 1;
        digits[static_cast<unsigned char>(c - 'A' + 'a')] = 1;
    }
    return digits;
}();

// Moves `at` forward, from where it stands, to the first `a` or `b`; false
// when the line ends first.  Looks at nothing past the line's last character.
bool advance_to(const line_buffer& line, int& at, char a, char b) {
    for (int scan = at; scan < line.length; ++scan) {
        if (line.text[scan] == a || line.text[scan] == b) {
            at = scan;
            return true;
        }
    }
    return false;
}

// Decodes the pair that starts at `pos` and moves `pos` past it.
bool decode_pair(const line_buffer& line, int& pos, hex_record& record) {
    // A semicolon does not end a first field: only a comma does.
    int comma = pos;
    if (!advance_to(line, comma, ',', ',') || comma < 2)
        return false;
    int end = comma + 1;
    if (!advance_to(line, end, ',', ';'))
        return false;
    // Three back from the second separator may reach over the comma: a
    // two-character second field brings the comma into the record.
    record.text[0] = line.text[end - 3];
    record.text[1] = line.text[end - 2];
    record.text[2] = line.text[end - 1];
    record.text[3] = line.text[comma - 2];
    record.text[4] = line.text[comma - 1];
    record.text[5] = '\0';
    if (record.text[0] == ' ')
        record.text[0] = '0';
    pos = end + 1;
    return true;
}

// Puts one record as one line at `into`; returns the end.  Only a record
// that is no hex word can hold a NUL, which ends its line early, so only
// such a record is looked at for one.
char* put_record(const hex_record& record, bool hex_word, char* into) {
    std::size_t length = record_length;
    if (!hex_word) {
        length = 0;
        while (length < record_length && record.text[length] != '\0')
            ++length;
    }
    for (std::size_t at = 0; at < length; ++at)
        into[at] = record.text[at];
    into[length++] = '\r';
    into[length++] = '\n';
    return into + length;
}

}  // namespace

bool is_hex_word(const hex_record& record) {
    // No branch a character: the five looks are and-ed together.  A NUL is
    // no digit, so a record cut short fails here too.
    unsigned digits = 1;
    for (int at = 0; at < record_length; ++at)
        digits &= hex_digits[static_cast<unsigned>(record.text[at]) & 0xFFU];
    return digits != 0;
}

decode_result decode_data_line(const line_buffer& line, char* into, std::size_t& length,
                               odd_records& odd) {
    odd.count = 0;
    int pos = 0;
    for (int pair = 0; pair < records_per_line; ++pair) {
        hex_record record;
        if (!decode_pair(line, pos, record))
            return decode_result::malformed;
        const bool hex_word = is_hex_word(record);
        length = static_cast<std::size_t>(put_record(record, hex_word, into + length) - into);
        if (!hex_word && odd.count++ == 0) [[unlikely]] {
            odd.first_pair = pair;
            odd.first = record;
        }
    }
    return decode_result::decoded;
}

}  // namespace romconv
