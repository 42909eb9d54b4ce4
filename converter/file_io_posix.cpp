// file_io on a POSIX system.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_io.h"
#include "file_io_process.h"
#include "file_io_system.h"
#include "path_walk.h"

namespace romconv {

namespace {

enum class sameness { different, same, unknown };

// Whether two open files are one.  A stream that is not open is no file;
// a file whose identity cannot be had may be the other, and is taken for
// it by the callers, who then write nothing.
sameness same_file_as(const struct stat& a, int other) {
    struct stat b {};
    if (fstat(other, &b) != 0)
        return errno == EBADF ? sameness::different : sameness::unknown;
    return same_file_status(a, b) ? sameness::same : sameness::different;
}

sameness same_file(int one, int other) {
    struct stat a {};
    if (fstat(one, &a) != 0)
        return sameness::unknown;
    return same_file_as(a, other);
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

// Whether naming a file without a name failed because the system will not
// link it (no /proc, a kernel that lets only root link by descriptor), not
// because the disk failed: then a named file is made instead.
bool link_refused(int error) {
    return error == ENOENT || error == EPERM || error == EACCES || error == EOPNOTSUPP ||
           error == ENOSYS;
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

// Writes the records into the new file and gives it, before it can take
// the listing's name, what it must have then: what `old` has (the old
// listing, or a new file that has it already), or the usual mode of a new
// file; and has it on the disk.
bool fill_new_file(const listing& out, int old, const void* bytes, std::size_t size) {
    std::size_t wrote = 0;
    bool done = write_counting(out.file, bytes, size, wrote);
    if (done && out.replacing)
        done = give_what_the_old_had(out.file, old, out.mode, out.owner, out.group);
    else if (done && out.way == writing::named_file)
        done = give_usual_mode(out.file);
    return done && flush_to_disk(out.file);
}

// Whether the name `name` in `folder` (open_current_folder's) stands for
// the file whose status is `made`.
bool stands_for(int folder, const char* name, const struct stat& made) {
    struct stat named {};
    const int at = folder >= 0 ? folder : AT_FDCWD;
    return fstatat(at, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file_status(named, made);
}

// The rename, made ready before a nameless new file has a name, so that it
// has one during the rename alone: the folder open (one that cannot be
// flushed stops the run while the old listing is still there), whether
// others may write it, and there the new file's device and inode.
struct rename_plan {
    int folder = no_file;
    bool shared = false;
    struct stat made {};
};

bool plan_rename(const listing& out, rename_plan& plan) {
    plan.folder = open_current_folder();
    if (plan.folder == no_file)
        return false;
    plan.shared = others_may_write_folder(plan.folder);
    return !plan.shared || fstat(out.file, &plan.made) == 0;
}

// Puts the new file in the listing's place, then closes it and has the
// folder on the disk with its new name in it; or closes and removes it.
// Called with interrupts held, from the moment the new file has a name
// until it is the listing or gone.  `done`: whether it was written whole.
// The file is on the disk before the rename, so that a failed close after
// it is said as a failed flush of the folder is, the new listing in place.
// In a folder that others may write, someone may rename a file of their
// own onto the new file's name just before the rename, which then puts
// theirs in place: there the listing's name is looked at after it, and a
// name that does not stand for the run's file is said.
bool put_in_place(listing& out, const rename_plan& plan, bool done) {
    if (done && rename(out.new_name, out.name) == 0) {
        forget_new_file();
        out.new_name[0] = '\0';
        const bool closed = close_file(out.file);
        const int close_error = errno;
        out.file = no_file;
        if (plan.shared && !stands_for(plan.folder, out.name, plan.made)) {
            flush_folder(plan.folder);
            out.error = error_taken_over;
            return false;
        }
        const bool flushed = flush_folder(plan.folder);
        if (!closed)
            out.error = close_error;
        return closed && flushed;
    }
    if (out.file != no_file)
        close_file(out.file);
    out.file = no_file;
    if (plan.folder >= 0)
        close_file(plan.folder);
    unlink_new_file(out);
    return false;
}

// Closes the old listing, kept open for what it had, once it is given.
void close_old_listing(listing& out) {
    if (out.old != no_file)
        close_file(out.old);
    out.old = no_file;
}

// Opens the listing written in place for reading too, where it may be
// read, so that its old bytes can be put back; the same file, or none.
void open_for_putting_back(listing& out) {
    const int both = reopen_to_read_too(out.file, out.name);
    if (both == no_file)
        return;
    if (same_file(both, out.file) != sameness::same) {
        close(both);
        return;
    }
    close(out.file);
    out.file = both;
    out.way = writing::in_place_kept;
}

}  // namespace

// The name is looked at again, a few times, where it changed under the
// walk: other runs may be putting their listings in its place.
//
// In a folder that others may write nobody can tell who gave a file its
// other names, there a listing's only way out: it is replaced like a file
// of a single name, and never written in place through them; nor is a
// file with other names that a link leads to in such a folder.
listing_refusal look_at_listing(const char* name, int input, old_listing& found, listing& out) {
    for (int look = 0; look < 20; ++look) {
        walked old;
        const walk_end end = walk_to(name, O_WRONLY, true, old);
        if (end == walk_end::absent)
            return listing_refusal::none;
        if (end == walk_end::changed)
            continue;
        if (end == walk_end::refused) {
            out.error = old.error;
            return listing_refusal::cannot_open;
        }
        const struct stat& status = old.status;
        const bool file = S_ISREG(status.st_mode);
        // Renamed over between the open and the look: no name is left it.
        if (file && !old.through_link && status.st_nlink == 0) {
            close(old.file);
            continue;
        }
        const bool other_names = file && status.st_nlink > 1;
        if (old.through_link && other_names && old.shared_folder) {
            close(old.file);
            out.error = error_names_not_yours;
            return listing_refusal::cannot_open;
        }
        if (same_file_as(status, input) != sameness::different) {
            close(old.file);
            out.error = error_is_input;
            return listing_refusal::cannot_open;
        }
        out.old = old.file;
        out.mode = status.st_mode & 07777;
        out.owner = static_cast<long>(status.st_uid);
        out.group = static_cast<long>(status.st_gid);
        found.exists = true;
        found.has_length = file;
        found.own_file = file && !old.through_link && (!other_names || old.shared_folder);
        found.never_in_place = other_names && old.shared_folder;
        found.may_give = may_give(out.owner, out.group);
        return listing_refusal::none;
    }
    out.error = error_kept_changing;
    return listing_refusal::cannot_open;
}

// Without a name where the system can, else named.  A new listing gets
// 0666 less the umask, as any file a user makes; one to replace an old
// listing is its owner's alone until it gets what the old one had.
new_file make_new_file(const char* name, listing& out) {
    out.file = make_nameless_file(out.replacing ? 0600 : 0666);
    if (out.file != no_file) {
        out.way = writing::nameless_file;
        return new_file::made;
    }
    if (errno == EOPNOTSUPP) {
        out.way = writing::named_file;
        if (make_named_file(name, out))
            return new_file::made;
    }
    return refused_by_permission(errno) ? new_file::refused : new_file::failed;
}

// Written in place, the listing must not be where the messages go: they
// would end up in it.
listing_refusal ready_in_place(listing& out) {
    out.file = out.old;
    out.old = no_file;
    if (same_file(out.file, standard_output) != sameness::different ||
        same_file(out.file, standard_error) != sameness::different) {
        close(out.file);
        out.file = no_file;
        out.error = error_where_messages_go;
        return listing_refusal::cannot_open;
    }
    if (out.way == writing::in_place_write_only)
        open_for_putting_back(out);
    return listing_refusal::none;
}

// Interrupts are held while the listing is written in place and cut, so
// that one leaves the old listing or the new, never the new one with the
// old one's tail (a pipe or a device, which has no tail, is not held: a
// write to a pipe may wait long for its reader).  A nameless new file
// whose name the system refuses is written again as a named one.
bool keep_listing(listing& out, const void* bytes, std::size_t size) {
    if (out.way == writing::into_stream)
        return write_in_place(out, static_cast<const char*>(bytes), size);
    if (in_place(out)) {
        hold_interrupts();
        const bool done = write_in_place(out, static_cast<const char*>(bytes), size);
        let_interrupts_go();
        return done;
    }
    bool done = fill_new_file(out, out.old, bytes, size);
    close_old_listing(out);
    rename_plan plan;
    done = done && plan_rename(out, plan);
    hold_interrupts();
    if (done && out.way == writing::nameless_file && !name_the_new_file(out.name, out)) {
        done = false;
        if (link_refused(errno)) {
            // A named file instead, given what the nameless one has.
            let_interrupts_go();
            const int nameless = out.file;
            out.way = writing::named_file;
            done = make_named_file(out.name, out) && fill_new_file(out, nameless, bytes, size) &&
                   (!plan.shared || fstat(out.file, &plan.made) == 0);
            close_file(nameless);
            hold_interrupts();
        }
    }
    done = put_in_place(out, plan, done);
    if (!done && out.error == 0)
        out.error = last_error();
    let_interrupts_go();
    return done;
}

void drop_listing(listing& out) {
    close_old_listing(out);
    if (in_place(out)) {
        close_file(out.file);
        out.file = no_file;
        return;
    }
    hold_interrupts();
    put_in_place(out, rename_plan{}, false);
    let_interrupts_go();
}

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
    const bool flushed = result == 0 || errno == EINVAL;
    if (flushed)
        flush_served_disks(file);
    return flushed;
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

// Opened link by link, and a pipe or a device checked before it is
// waited on (path_walk.h).  The name is looked at again where it changed
// under the walk.
int open_for_reading(const char* name) {
    for (int look = 0; look < 20; ++look) {
        walked input;
        const walk_end end = walk_to(name, O_RDONLY, false, input);
        if (end == walk_end::changed)
            continue;
        if (end == walk_end::absent)
            errno = ENOENT;
        if (end == walk_end::refused && input.error == error_is_socket)
            errno = ENXIO;  // what an open of a socket says
        if (end != walk_end::opened)
            return no_file;
        // A folder opens here, and would fail only on its first read.
        if (S_ISDIR(input.status.st_mode)) {
            close(input.file);
            errno = EISDIR;
            return no_file;
        }
        return past_standard_streams(input.file);
    }
    errno = error_kept_changing;  // said in the program's own words, as for the listing
    return no_file;
}

int last_error() {
    return errno;
}

void describe_error(int error, char* into, std::size_t room) {
    const char* words = std::strerror(error);  // NOLINT(concurrency-mt-unsafe): one thread
    std::size_t length = std::strlen(words);
    if (length >= room)
        length = room - 1;
    std::memcpy(into, words, length);
    into[length] = '\0';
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
