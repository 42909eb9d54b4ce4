/*
 * The floor for the benchmark: the least a conversion can cost.  It makes
 * the system calls a conversion needs (open, read, one write per record,
 * close) and decodes a well-formed image, with no checks, no buffering
 * library and nothing else.  It is the yardstick, not a product: on any
 * other input its output means nothing.
 */
#include <fcntl.h>
#include <unistd.h>

enum { header_lines = 3, data_lines = 128, pairs = 8 };

static char input[65536];

int main(void) {
    int in = open("Romfile.COE", O_RDONLY);
    if (in < 0)
        return 1;
    /* Read until the 131 lines are in, and no further. */
    long have = 0, lines = 0, scanned = 0;
    while (lines < header_lines + data_lines && have < (long)sizeof input) {
        long got = read(in, input + have, 4096);
        if (got <= 0)
            break;
        have += got;
        for (; scanned < have; ++scanned)
            lines += input[scanned] == '\n';
    }

    int out = open("Romfile.HEX", O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (out < 0)
        return 1;
    long p = 0;
    for (int skip = 0; skip < header_lines; ++skip) {
        while (p < have && input[p] != '\n')
            ++p;
        ++p;
    }
    for (int line = 0; line < data_lines; ++line) {
        for (int pair = 0; pair < pairs; ++pair) {
            char record[7];
            while (p < have && input[p] != ',')
                ++p;
            record[3] = input[p - 2];
            record[4] = input[p - 1];
            ++p;
            while (p < have && input[p] != ',' && input[p] != ';')
                ++p;
            record[0] = input[p - 3] == ' ' ? '0' : input[p - 3];
            record[1] = input[p - 2];
            record[2] = input[p - 1];
            record[5] = '\r';
            record[6] = '\n';
            ++p;
            write(out, record, sizeof record);
        }
        while (p < have && input[p] != '\n')
            ++p;
        ++p;
    }
    close(in);
    close(out);
    static const char done[] = "Romfile.COE converted to Romfile.HEX \r\n";
    write(1, done, sizeof done - 1);
    return 0;
}
