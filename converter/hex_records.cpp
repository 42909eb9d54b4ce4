#include "hex_records.h"

#include "file_io.h"

namespace romconv {

namespace {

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

// One record as one line, in one write: the listing is complete up to the
// last record that got out, whatever happens next.  Counts the record's bytes
// into `written` only when all of them got out.
bool write_record(const hex_record& record, int output, std::size_t& written) {
    char bytes[record_length + 2];
    std::size_t length = 0;
    for (; length < record_length && record.text[length] != '\0'; ++length)
        bytes[length] = record.text[length];
    bytes[length++] = '\r';
    bytes[length++] = '\n';
    if (!write_all(output, bytes, length))
        return false;
    written += length;
    return true;
}

}  // namespace

decode_result decode_data_line(const line_buffer& line, int output, std::size_t& written) {
    int pos = 0;
    for (int pair = 0; pair < records_per_line; ++pair) {
        hex_record record;
        if (!decode_pair(line, pos, record))
            return decode_result::malformed;
        if (!write_record(record, output, written))
            return decode_result::write_failed;
    }
    return decode_result::written;
}

}  // namespace romconv
