// romconv: converts the ROM image in Romfile.COE, in the current directory,
// into the listing Romfile.HEX beside it: one five-character word a line,
// 1024 lines.  Takes no arguments; says one line on standard output.  When a
// word written is not five hex digits, a warning on standard error names it
// first; when a file cannot be opened or written, standard error says which
// and why, in the system's words.  Exits 0 when every word of the listing has been written and is
// five hex digits, 2 when the listing was finished but will not load as it is, and 1 when it was
// not finished.

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>

#include "console.h"
#include "file_io.h"
#include "hex_records.h"
#include "line_input.h"

using namespace romconv;

namespace {

constexpr const char* input_name = "Romfile.COE";
constexpr const char* output_name = "Romfile.HEX";
constexpr int header_lines = 3;
constexpr int data_lines = 128;

// The exit statuses.  A listing that holds a word that is not five hex
// digits is finished but will not load as it is: a script or make must see
// that without reading the warning.
constexpr int status_converted = 0;
constexpr int status_failed = 1;
constexpr int status_odd_words = 2;

// Every message the program can print, byte for byte.  \217 is 0x8F, the
// letter A with a ring above in the PC console code pages 437, 850 and 865;
// write_message shows it as that letter on any console (console.h).
constexpr const char* msg_converted = "Romfile.COE converted to Romfile.HEX ";
constexpr const char* msg_input_open = "FEJL! INDFIL KUNNE IKKE \217BNES";
constexpr const char* msg_output_open = "FEJL! UDFIL KUNNE IKKE \217BNES";
constexpr const char* msg_too_short = "FEJL! INDFIL ER FOR KORT";
constexpr const char* msg_bad_format = "FEJL! FORKERT FORMAT I INDFIL, LINJE ";
constexpr const char* msg_write_failed = "FEJL! UDFIL KUNNE IKKE SKRIVES";
// The warning, on standard error, in its pieces: ORD n FRA LINJE m ER IKKE
// 5 HEX-CIFRE: "word", and (k ORD I ALT) when there are more such words.
constexpr const char* msg_odd_word = "ADVARSEL! ORD ";
constexpr const char* msg_odd_from_line = " FRA LINJE ";
constexpr const char* msg_odd_not_hex = " ER IKKE 5 HEX-CIFRE: \"";
constexpr const char* msg_odd_quote_end = "\"";
constexpr const char* msg_odd_count = " (";
constexpr const char* msg_odd_count_end = " ORD I ALT)";
// On standard error, after the warning, when the input has no byte-order
// mark but looks like UTF-16 (a NUL at every other byte): how to save it.
constexpr const char* msg_utf16_no_mark =
    "ADVARSEL! INDFIL LIGNER UTF-16 UDEN BOM: GEM DEN SOM UTF-8 ELLER UTF-16 MED BOM";
// On standard error, when a new listing that a failed run made could not
// be removed: its name follows.
constexpr const char* msg_left_behind = "ADVARSEL! KUNNE IKKE FJERNE ";
// On standard error, before the message of a run that failed on a file:
// romconv: FILE: why, in the system's words, or in these where the reason
// is the program's own.
constexpr const char* msg_reason = "romconv: ";
constexpr const char* msg_reason_file_end = ": ";
struct own_reason {
    int error;  // file_io's code for it
    const char* words;
};
constexpr own_reason own_reasons[] = {
    {error_is_input, "Is Romfile.COE itself, or cannot be told apart from it"},
    {error_where_messages_go, "Is where the messages go"},
    {error_kept_changing, "Changed each time it was opened"},
    {error_is_socket, "Is a socket, which takes no file"},
    {error_taken_over, "Another file took its name as the new listing was put in place"},
    {error_names_not_yours,
     "Has other names in a folder that others may write, and cannot be replaced"},
    {error_is_folder, "Is a folder"},
    {error_read_only, "Is read-only"},
};

// The line of the input that data line `index` (from 0) is, counted from 1
// as every message counts lines.
int input_line(int index) {
    return header_lines + 1 + index;
}

// Puts `text`, or `number` in decimal, at `at`; returns the end.  Every
// buffer below has room for what is put in it.
char* put(char* at, const char* text) {
    return std::copy(text, text + std::strlen(text), at);
}

char* put(char* at, int number) {
    return std::to_chars(at, at + 11, number).ptr;  // "-2147483648" at the most
}

char* put_line_end(char* at) {
    *at++ = '\r';
    *at++ = '\n';
    return at;
}

// Prints one message, and the line number after it when there is one, as a
// single CR LF line in a single write.  Nobody is left to tell if it fails.
void report(const char* message, int line_number = 0) {
    char text[64];
    char* end = put(text, message);
    if (line_number > 0)
        end = put(end, line_number);
    end = put_line_end(end);
    write_message(text, static_cast<std::size_t>(end - text));
}

// The words of the listing that are not five hex digits: how many, and the
// first of them, with where it stands in the listing and in the input.
struct odd_words {
    int count = 0;
    int word = 0;  // its line in Romfile.HEX, from 1
    int line = 0;  // the input line it came from, from 1
    hex_record first{};

    // Takes in what the decoder found on data line `index`.
    void add(const odd_records& in_line, int index) {
        if (in_line.count == 0)
            return;
        if (count == 0) {
            word = index * records_per_line + in_line.first_pair + 1;
            line = input_line(index);
            first = in_line.first;
        }
        count += in_line.count;
    }
};

// Warns of the odd words, if there are any, in one CR LF line in a single
// write to standard error.  The line is ASCII, so it goes out as bytes
// everywhere.
void warn(const odd_words& odd) {
    if (odd.count == 0)
        return;
    char text[128];
    char* end = put(text, msg_odd_word);
    end = put(end, odd.word);
    end = put(end, msg_odd_from_line);
    end = put(end, odd.line);
    end = put(end, msg_odd_not_hex);
    end = show_bytes(odd.first.text, std::strlen(odd.first.text), end);
    end = put(end, msg_odd_quote_end);
    if (odd.count > 1) {
        end = put(end, msg_odd_count);
        end = put(end, odd.count);
        end = put(end, msg_odd_count_end);
    }
    end = put_line_end(end);
    write_all(standard_error, text, static_cast<std::size_t>(end - text));
}

// Says on standard error that the input looks like UTF-16 without a
// byte-order mark, which the program reads byte for byte, its every word
// then empty or cut short: the person needs to know how to save it.
void warn_utf16(const line_reader& reader) {
    if (!reader.looks_utf16)
        return;
    char text[96];
    char* end = put(text, msg_utf16_no_mark);
    end = put_line_end(end);
    write_all(standard_error, text, static_cast<std::size_t>(end - text));
}

// Names, on standard error, the new file that a failed run could not
// remove, so that whoever runs it knows what to remove.
void name_left_behind(const listing& output) {
    if (!output.left_behind)
        return;
    char text[32 + new_name_size];
    char* end = put(text, msg_left_behind);
    end = put(end, output.new_name);
    end = put_line_end(end);
    write_all(standard_error, text, static_cast<std::size_t>(end - text));
}

// Says on standard error why the run failed on `file`: `error`, the
// system's error code or one of file_io's own reasons, in words.
void explain(const char* file, int error) {
    constexpr std::size_t words_room = 160;
    char text[32 + words_room];
    char* end = put(text, msg_reason);
    end = put(end, file);
    end = put(end, msg_reason_file_end);
    const own_reason* own = std::find_if(std::begin(own_reasons), std::end(own_reasons),
                                         [error](const own_reason& r) { return r.error == error; });
    if (own != std::end(own_reasons)) {
        end = put(end, own->words);
    } else {
        describe_error(error, end, words_room);
        end += std::strlen(end);
    }
    end = put_line_end(end);
    write_all(standard_error, text, static_cast<std::size_t>(end - text));
}

// The whole listing, decoded before any of it is written.
char listing_bytes[data_lines * line_record_bytes];
static_assert(sizeof listing_bytes <= listing_size_max);

}  // namespace

int main() {
    set_binary_standard_streams();
    set_up_signals();
    const int input = open_for_reading(input_name);
    if (input == no_file) {
        explain(input_name, last_error());
        report(msg_input_open);
        return status_failed;
    }

    line_reader reader(input);
    line_buffer line;
    for (int header = 0; header < header_lines; ++header)
        read_line(reader, line);
    bool have_line = read_line(reader, line);

    // Only a whole new listing takes the old one's place (file_io.h).
    listing output;
    const listing_refusal refusal = open_listing(output_name, input, output);
    if (refusal != listing_refusal::none) {
        close_file(input);
        explain(output_name, output.error);
        report(refusal == listing_refusal::cannot_open ? msg_output_open : msg_write_failed);
        return status_failed;
    }

    const char* failure = nullptr;
    bool output_failed = false;
    int failed_line = 0;
    std::size_t listing_length = 0;
    odd_words odd;
    odd_records odd_in_line{};
    for (int index = 0; index < data_lines; ++index) {
        if (!have_line) {
            failure = msg_too_short;
            break;
        }
        const decode_result result =
            decode_data_line(line, listing_bytes, listing_length, odd_in_line);
        odd.add(odd_in_line, index);
        if (result == decode_result::malformed) {
            failure = msg_bad_format;
            failed_line = input_line(index);
            break;
        }
        have_line = read_line(reader, line);
    }
    close_file(input);

    // The listing is written only once the input is whole, so that a fault
    // in it leaves the old listing as it was.
    if (failure == nullptr) {
        output_failed = !keep_listing(output, listing_bytes, listing_length);
        if (output_failed)
            failure = msg_write_failed;
    } else {
        drop_listing(output);
    }
    warn(odd);
    warn_utf16(reader);
    name_left_behind(output);
    if (output_failed)
        explain(output_name, output.error);
    if (failure != nullptr) {
        report(failure, failed_line);
        return status_failed;
    }
    report(msg_converted);
    return odd.count == 0 ? status_converted : status_odd_words;
}
