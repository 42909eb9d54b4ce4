// file_io on a POSIX system.

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_io.h"
#include "file_io_process.h"
#include "file_io_system.h"

namespace romconv {

namespace {

bool same_file(int one, int other) {
    struct stat a {};
    struct stat b {};
    if (fstat(one, &a) != 0 || fstat(other, &b) != 0)
        return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Makes the new file beside the listing, under a name that no file has: an
// earlier run killed before it could remove its own may have left one.
bool make_new_file(const char* name, listing& out) {
    hold_interrupts();
    bool made = false;
    for (int attempt = 0; attempt < 100 && !made; ++attempt) {
        new_file_name(name, process_number(), attempt, out.new_name);
        out.file = open(out.new_name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        made = out.file != no_file;
        if (!made && errno != EEXIST)
            break;
    }
    if (made)
        remember_new_file(out.new_name);
    else
        out.new_name[0] = '\0';
    let_interrupts_go();
    return made;
}

// Has the new file's bytes on the disk before it takes the old one's name,
// so that a power cut cannot leave an empty listing under it.  A file
// system that keeps nothing (EINVAL) has nothing to wait for.
bool flush_to_disk(int file) {
    int result = 0;
    do {
        result = fsync(file);
    } while (result != 0 && errno == EINTR);
    return result == 0 || errno == EINVAL;
}

}  // namespace

bool truncate_file(int file, std::size_t length) {
    int result = 0;
    do {
        result = ftruncate(file, static_cast<off_t>(length));
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

void remove_new_file(listing& out) {
    unlink(out.new_name);
    forget_new_file();
    out.new_name[0] = '\0';
}

int open_for_reading(const char* name) {
    const int file = open(name, O_RDONLY | O_CLOEXEC);
    if (file == no_file)
        return no_file;
    // A directory opens here, and fails only on its first read.
    struct stat status {};
    if (fstat(file, &status) != 0 || S_ISDIR(status.st_mode)) {
        close(file);
        return no_file;
    }
    return file;
}

int open_for_writing(const char* name) {
    return open(name, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
}

bool open_listing(const char* name, int input, listing& out) {
    out = listing{};
    out.name = name;
    struct stat named {};
    if (lstat(name, &named) != 0) {
        if (errno != ENOENT)
            return false;
        return make_new_file(name, out);
    }
    // Write-only: a listing its owner may write but not read is written.
    // A pipe waits here for its reader, as for any writer.
    int old = open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (old == no_file && errno == ENOENT && S_ISLNK(named.st_mode))
        old = open(name, O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666);  // a link to no file yet
    if (old == no_file)
        return false;
    struct stat status {};
    if (fstat(old, &status) != 0 || same_file(old, input)) {
        close(old);
        return false;
    }
    out.in_place = S_ISLNK(named.st_mode) || !S_ISREG(status.st_mode) || status.st_nlink > 1;
    if (!out.in_place) {
        out.replacing = true;
        out.mode = status.st_mode & 07777;
        out.owner = static_cast<long>(status.st_uid);
        out.group = static_cast<long>(status.st_gid);
        if (make_new_file(name, out)) {
            close(old);
            return true;
        }
        out.in_place = true;  // no new file may be made here
        out.replacing = false;
    }
    // Written in place, the listing must not be where the messages go:
    // they would end up in it.
    if (same_file(old, standard_output) || same_file(old, standard_error)) {
        close(old);
        return false;
    }
    out.file = old;
    out.must_empty = S_ISREG(status.st_mode);
    return true;
}

bool write_listing(listing& out, const void* bytes, std::size_t size) {
    return write_emptying_first(out, bytes, size);
}

bool keep_listing(listing& out) {
    if (out.in_place)
        return close_file(out.file);
    if (out.replacing)
        copy_owner_and_mode(out.file, out.mode, out.owner, out.group);
    const bool flushed = flush_to_disk(out.file);
    if (!close_file(out.file) || !flushed || rename(out.new_name, out.name) != 0) {
        remove_new_file(out);
        return false;
    }
    forget_new_file();
    return true;
}

long read_some(int file, void* into, std::size_t size) {
    long got = 0;
    do {
        got = read(file, into, size);
    } while (got < 0 && errno == EINTR);
    return got;
}

bool write_all(int file, const void* bytes, std::size_t size) {
    return write_whole(
        [](int to, const char* next, std::size_t left) {
            long wrote = 0;
            do {
                wrote = write(to, next, left);
            } while (wrote < 0 && errno == EINTR);
            return wrote;
        },
        file, bytes, size);
}

bool close_file(int file) {
    return close(file) == 0;
}

void set_binary_standard_streams() {}

}  // namespace romconv
