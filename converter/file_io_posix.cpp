// file_io on a POSIX system.

#include <cerrno>
#include <cstdio>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_io.h"
#include "file_io_process.h"
#include "file_io_system.h"

namespace romconv {

namespace {

enum class sameness { different, same, unknown };

// Whether two open files are one.  A stream that is not open is no file;
// a file whose identity cannot be had may be the other, and is taken for
// it by the callers, who then write nothing.
sameness same_file(int one, int other) {
    struct stat a {};
    struct stat b {};
    if (fstat(one, &a) != 0)
        return sameness::unknown;
    if (fstat(other, &b) != 0)
        return errno == EBADF ? sameness::different : sameness::unknown;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino ? sameness::same : sameness::different;
}

// A random number for the new file's name, so that no earlier run's
// leftover, nor a name planted there, can be expected to stand in its way.
unsigned long unique_number() {
    unsigned long number = 0;
    if (getentropy(&number, sizeof number) != 0)
        number = static_cast<unsigned long>(time(nullptr));
    return number & 0xFFFFFFFFUL;
}

// Whether a folder that refused a new file did so because the runner may
// not make one there: then the listing, which the runner may write, is
// written in place.  Any other refusal (no room, an I/O error) is a fault.
bool refused_by_permission(int error) {
    return error == EACCES || error == EPERM || error == EROFS;
}

// Gives out.new_name a fresh name beside `name` and has `take` take it,
// past names that are taken (EEXIST): an earlier run killed before it
// could remove its own may have left one, or someone may have put a file
// or a link there.  On failure the name is cleared, errno as `take` left it.
template <class take_name>
bool under_a_new_name(const char* name, listing& out, take_name take) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        new_file_name(name, process_number(), unique_number(), out.new_name);
        if (take(out.new_name))
            return true;
        if (errno != EEXIST)
            break;
    }
    out.new_name[0] = '\0';
    return false;
}

// Makes the new file under a name that no file has, for its owner alone
// until it is whole, with interrupts held until its name is remembered.
bool make_named_file(const char* name, listing& out) {
    hold_interrupts();
    const bool made = under_a_new_name(name, out, [&out](const char* new_name) {
        out.file = open(new_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        return out.file != no_file;
    });
    const int error = errno;
    if (made)
        remember_new_file(out.new_name);
    let_interrupts_go();
    errno = error;
    return made;
}

// Makes the new file: without a name where the system can, else named.
// A new listing gets 0666 less the umask, as any file a user makes; one to
// replace an old listing is its owner's alone until it gets what the old
// one had.
bool make_new_file(const char* name, listing& out) {
    const unsigned mode = out.replacing ? 0600 : 0666;
    out.file = make_nameless_file(mode);
    if (out.file != no_file) {
        out.nameless = true;
        return true;
    }
    if (errno != EOPNOTSUPP)
        return false;
    // Made 0600; a new listing takes the usual mode once it is whole.
    return make_named_file(name, out);
}

// Removes the named new file; says when it stays.  Called with interrupts
// held, so that the handler and this do not both remove it.
void unlink_new_file(listing& out) {
    if (out.new_name[0] == '\0')
        return;
    if (unlink(out.new_name) != 0 && errno != ENOENT)
        out.left_behind = true;
    forget_new_file();
    if (!out.left_behind)
        out.new_name[0] = '\0';
}

// Gives a nameless new file a name of its own, so that it can be renamed
// over the listing: the system has no way to put a nameless file in place
// of another at once.
bool name_the_new_file(const char* name, listing& out) {
    const bool named = under_a_new_name(
        name, out, [&out](const char* new_name) { return name_nameless_file(out.file, new_name); });
    if (named)
        remember_new_file(out.new_name);
    return named;
}

// Closes the new file and puts it in the listing's place, or removes it,
// with interrupts held from the moment it has a name until it is the
// listing or gone.  `done`: whether it was written whole.
bool put_in_place(listing& out, bool done) {
    hold_interrupts();
    if (done && out.nameless)
        done = name_the_new_file(out.name, out);
    done = close_file(out.file) && done;
    out.file = no_file;
    if (done && rename(out.new_name, out.name) == 0) {
        forget_new_file();
        out.new_name[0] = '\0';
    } else {
        done = false;
        unlink_new_file(out);
    }
    let_interrupts_go();
    return done;
}

// Closes the old listing, kept open for what it had, once it is given.
void close_old_listing(listing& out) {
    if (out.old != no_file)
        close_file(out.old);
    out.old = no_file;
}

// Opens the listing written in place for reading too, where it may be
// read, so that its old bytes can be put back; the same file, or none.
void open_for_putting_back(const char* name, listing& out) {
    const int both = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (both == no_file)
        return;
    if (same_file(both, out.file) != sameness::same) {
        close(both);
        return;
    }
    close(out.file);
    out.file = both;
    out.readable = true;
}

}  // namespace

bool truncate_file(int file, std::size_t length) {
    int result = 0;
    do {
        result = ftruncate(file, static_cast<off_t>(length));
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

// The new file's bytes are on the disk before it takes the old one's name,
// so that a power cut cannot leave an empty listing under it.  A file
// system or a file that keeps nothing (EINVAL) has nothing to wait for.
bool flush_to_disk(int file) {
    int result = 0;
    do {
        result = fsync(file);
    } while (result != 0 && errno == EINTR);
    return result == 0 || errno == EINVAL;
}

bool file_length(int file, std::size_t& length) {
    struct stat status {};
    if (fstat(file, &status) != 0)
        return false;
    length = static_cast<std::size_t>(status.st_size);
    return true;
}

bool seek_to_start(int file) {
    return lseek(file, 0, SEEK_SET) == 0;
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

listing_refusal open_listing(const char* name, int input, listing& out) {
    out = listing{};
    out.name = name;
    struct stat named {};
    if (lstat(name, &named) != 0) {
        if (errno != ENOENT)
            return listing_refusal::cannot_open;
        return make_new_file(name, out) ? listing_refusal::none : listing_refusal::cannot_open;
    }
    // Write-only: a listing its owner may write but not read is written.
    // A pipe waits here for its reader, as for any writer.
    int old = open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (old == no_file && errno == ENOENT && S_ISLNK(named.st_mode))
        old = open(name, O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666);  // a link to no file yet
    if (old == no_file)
        return listing_refusal::cannot_open;
    struct stat status {};
    if (fstat(old, &status) != 0 || same_file(old, input) != sameness::different) {
        close(old);
        return listing_refusal::cannot_open;
    }
    out.in_place = S_ISLNK(named.st_mode) || !S_ISREG(status.st_mode) || status.st_nlink > 1;
    if (!out.in_place) {
        out.replacing = true;
        out.mode = status.st_mode & 07777;
        out.owner = static_cast<long>(status.st_uid);
        out.group = static_cast<long>(status.st_gid);
        if (make_new_file(name, out)) {
            out.old = old;
            return listing_refusal::none;
        }
        if (!refused_by_permission(errno)) {
            close(old);
            out.replacing = false;
            return listing_refusal::cannot_write;
        }
        out.in_place = true;  // no new file may be made here
        out.replacing = false;
    }
    // Written in place, the listing must not be where the messages go:
    // they would end up in it.
    if (same_file(old, standard_output) != sameness::different ||
        same_file(old, standard_error) != sameness::different) {
        close(old);
        return listing_refusal::cannot_open;
    }
    out.file = old;
    out.cut = S_ISREG(status.st_mode);
    if (out.cut)
        open_for_putting_back(name, out);
    return listing_refusal::none;
}

bool keep_listing(listing& out, const void* bytes, std::size_t size) {
    if (out.in_place)
        return write_in_place(out, static_cast<const char*>(bytes), size);
    std::size_t wrote = 0;
    bool done = write_counting(out.file, bytes, size, wrote);
    if (done && out.replacing)
        done = give_what_the_old_had(out.file, out.old, out.mode, out.owner, out.group);
    else if (done && !out.nameless)
        done = give_usual_mode(out.file);
    done = done && flush_to_disk(out.file);
    close_old_listing(out);
    return put_in_place(out, done);
}

void drop_listing(listing& out) {
    close_old_listing(out);
    if (out.in_place) {
        close_file(out.file);
        out.file = no_file;
        return;
    }
    put_in_place(out, false);
}

long read_some(int file, void* into, std::size_t size) {
    long got = 0;
    do {
        got = read(file, into, size);
    } while (got < 0 && errno == EINTR);
    return got;
}

bool write_counting(int file, const void* bytes, std::size_t size, std::size_t& wrote) {
    return write_whole(
        [](int to, const char* next, std::size_t left) {
            long got = 0;
            do {
                got = write(to, next, left);
            } while (got < 0 && errno == EINTR);
            return got;
        },
        file, bytes, size, wrote);
}

bool write_all(int file, const void* bytes, std::size_t size) {
    std::size_t wrote = 0;
    return write_counting(file, bytes, size, wrote);
}

bool close_file(int file) {
    return close(file) == 0;
}

void set_binary_standard_streams() {}

}  // namespace romconv
