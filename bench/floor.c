/*
 * The floor for the benchmark: the least a conversion can cost.  It makes
 * the system calls a conversion needs to replace the listing durably (open
 * and read the input, one write of the whole listing, decoded in memory,
 * into a new file, fsync, then link it to a name, rename that over the old
 * one and fsync the folder) and decodes a well-formed image, with no
 * checks, no buffering library and nothing else.  It is the yardstick, not a product: on any
 * other input its output means nothing, and a run stopped between the link
 * and the rename leaves Romfile.HEX.new behind, on which the next run fails.
 *
 * The new file is made without a name (O_TMPFILE) and linked to one once it
 * is flushed, as romconv does, rather than made by name (O_CREAT | O_EXCL),
 * which is one system call fewer.  Measured on ext4, the open, write,
 * fsync, link and rename take about 0.1 ms (a seventh) less than the open,
 * write, fsync and rename of a file made by name, and a whole run about 5%
 * less; on tmpfs, where fsync has nothing to do, the link costs some 5
 * microseconds more, about 0.5% of a run.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

enum { header_lines = 3, data_lines = 128, pairs = 8, word = 7 };

static char input[65536];
static char listing[data_lines * pairs * word];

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
    close(in);

    long p = 0;
    for (int skip = 0; skip < header_lines; ++skip) {
        while (p < have && input[p] != '\n')
            ++p;
        ++p;
    }
    char *record = listing;
    for (int line = 0; line < data_lines; ++line) {
        for (int pair = 0; pair < pairs; ++pair) {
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
            record += word;
        }
        while (p < have && input[p] != '\n')
            ++p;
        ++p;
    }

    int out = open(".", O_TMPFILE | O_WRONLY, 0666);
    if (out < 0)
        return 1;
    write(out, listing, sizeof listing);
    fsync(out);
    /* By the descriptor alone as root; anyone else by its place in /proc. */
    if (linkat(out, "", AT_FDCWD, "Romfile.HEX.new", AT_EMPTY_PATH) != 0) {
        char path[32];
        snprintf(path, sizeof path, "/proc/self/fd/%d", out);
        if (linkat(AT_FDCWD, path, AT_FDCWD, "Romfile.HEX.new", AT_SYMLINK_FOLLOW) != 0)
            return 1;
    }
    close(out);
    /* The folder is flushed after the rename, so that the new name is on
       the disk when the run says so. */
    int folder = open(".", O_RDONLY | O_DIRECTORY);
    if (folder < 0 || rename("Romfile.HEX.new", "Romfile.HEX") != 0)
        return 1;
    fsync(folder);
    close(folder);
    static const char done[] = "Romfile.COE converted to Romfile.HEX \r\n";
    write(1, done, sizeof done - 1);
    return 0;
}
