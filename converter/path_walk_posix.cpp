// path_walk on Linux: every step through a descriptor of its own.  A link
// is opened itself (O_PATH | O_NOFOLLOW), checked on that descriptor and
// read through it (readlinkat with an empty name), and its target walked
// from the folder that holds it, a part at a time.

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "file_io.h"
#include "path_walk.h"

namespace romconv {

namespace {

// What is left of the path to walk, a link's target put before the rest;
// one part of it; a link's target as read.
constexpr std::size_t path_room = std::size_t{2} * PATH_MAX;
char rest[path_room];
char spliced[path_room];
char target[PATH_MAX];
char part[NAME_MAX + 1];

// The folder the walk stands in, the current one to start with; looked at
// only when a check needs it.  Left (its descriptor closed) by walk_to
// when the walk ends: no destructor, which would have the program carry the
// C++ runtime's unwinding for the system calls that are cancellation points.
class place {
public:
    [[nodiscard]] int file() const { return folder_; }

    void enter(int folder) {
        leave();
        folder_ = folder;
        looked_ = false;
    }

    void enter(int folder, const struct stat& seen) {
        enter(folder);
        status_ = seen;
        looked_ = true;
    }

    // Its status; false, errno set, when it cannot be had.
    bool look(struct stat& status) {
        if (!looked_)
            looked_ = (folder_ == AT_FDCWD ? stat(".", &status_) : fstat(folder_, &status_)) == 0;
        status = status_;
        return looked_;
    }

    void leave() {
        if (folder_ != AT_FDCWD)
            close(folder_);
        folder_ = AT_FDCWD;
    }

private:
    int folder_ = AT_FDCWD;
    struct stat status_ {};
    bool looked_ = false;
};

// Whether `entry`, which stands in the folder `here`, may be passed or
// opened: the runner's own or the folder owner's in a folder that others
// may write, anything elsewhere.  errno says why not.
bool may_take(place& here, const struct stat& entry) {
    struct stat folder {};
    if (!here.look(folder))
        return false;
    if (!others_may_write(folder) || entry.st_uid == geteuid() || entry.st_uid == folder.st_uid)
        return true;
    errno = EACCES;  // as the kernel refuses such a link in a sticky folder
    return false;
}

// Closes `file`, keeping errno as it was.
void close_keeping_errno(int file) {
    const int error = errno;
    close(file);
    errno = error;
}

// Reads the target of the link open as `link` and puts it in `rest`
// before `after`, what was left of the path behind the link.
bool follow(int link, const char* after) {
    const ssize_t length = readlinkat(link, "", target, sizeof target);
    if (length < 0)
        return false;
    const auto size = static_cast<std::size_t>(length);
    const std::size_t after_size = std::strlen(after);
    const std::size_t total = size + (after_size > 0 ? 1 + after_size : 0);
    if (size == 0 || size >= sizeof target || total >= path_room) {
        errno = size == 0 ? ENOENT : ENAMETOOLONG;
        return false;
    }
    std::memcpy(spliced, target, size);
    if (after_size > 0) {
        spliced[size] = '/';
        std::memcpy(spliced + size + 1, after, after_size);
    }
    spliced[total] = '\0';
    std::memcpy(rest, spliced, total + 1);
    return true;
}

// Whether the link open as `link` is one of /proc's, which stand for what
// a process has open (its files, its folder) rather than name a path: the
// system follows such a link itself, to the very file, as the kernel's own
// proc file system is nobody's to change.
bool of_proc(int link) {
    constexpr long proc_super_magic = 0x9FA0;
    struct statfs system {};
    return fstatfs(link, &system) == 0 && static_cast<long>(system.f_type) == proc_super_magic;
}

// Opens `part` of the folder `here` itself, a link or anything else, with
// its status: no_file, errno set, on failure.
int open_itself(const place& here, struct stat& status) {
    const int file = openat(here.file(), part, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (file != no_file && fstat(file, &status) != 0) {
        close_keeping_errno(file);
        return no_file;
    }
    return file;
}

// A pipe opened without waiting may have no writer yet, and a read would
// take that for its end: wait for one, as an open that waits would.
void wait_for_writer(int pipe) {
    struct pollfd wanted {};
    wanted.fd = pipe;
    wanted.events = POLLIN;
    while (poll(&wanted, 1, -1) < 0 && errno == EINTR) {
    }
}

// Takes the file at the end of the walk, opened without waiting: checked
// where it is not a plain file or a folder, then made to wait as any open
// file does.  Its folder is looked at where the caller may need to know
// whether others may write it.
walk_end take_end(place& here, int file, int access, walked& out) {
    if (fstat(file, &out.status) != 0) {
        close_keeping_errno(file);
        return walk_end::refused;
    }
    const bool regular = S_ISREG(out.status.st_mode);
    const bool folder = S_ISDIR(out.status.st_mode);
    if (!regular && !folder && !may_take(here, out.status)) {
        close_keeping_errno(file);
        return walk_end::refused;
    }
    if (!regular || out.through_link || out.status.st_nlink > 1) {
        struct stat holder {};
        if (!here.look(holder)) {
            close_keeping_errno(file);
            return walk_end::refused;
        }
        out.shared_folder = others_may_write(holder);
    }
    if (!regular && !folder) {
        fcntl(file, F_SETFL, 0);
        if (S_ISFIFO(out.status.st_mode) && access == O_RDONLY)
            wait_for_writer(file);
    }
    out.file = file;
    return walk_end::opened;
}

// Opens a pipe that has no reader yet, and so was not opened without
// waiting, once it is checked.  No open that waits is made: it would wait
// on whatever pipe the name stands for by then, another's among them.  The
// open without waiting is tried again every 20 ms while the name still
// stands for the pipe checked, and what it opens must be that pipe; a
// change of the name is a change, looked at again.  A socket, which no
// open takes, is named as one.
walk_end open_waiting(place& here, int access, walked& out) {
    struct stat seen {};
    const int end = open_itself(here, seen);
    if (end == no_file)
        return errno == ENOENT ? walk_end::changed : walk_end::refused;
    close(end);
    if (S_ISSOCK(seen.st_mode)) {
        out.error = error_is_socket;
        return walk_end::refused;
    }
    if (!S_ISFIFO(seen.st_mode)) {
        errno = ENXIO;
        return walk_end::refused;
    }
    if (!may_take(here, seen))
        return walk_end::refused;
    const int flags = access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    for (;;) {
        const int file = openat(here.file(), part, flags);
        if (file != no_file) {
            if (fstat(file, &out.status) != 0 || !same_file_status(out.status, seen)) {
                close(file);
                return walk_end::changed;
            }
            fcntl(file, F_SETFL, 0);
            out.file = file;
            return walk_end::opened;
        }
        if (errno != ENXIO)
            return errno == ENOENT || errno == ELOOP ? walk_end::changed : walk_end::refused;
        struct stat now {};
        if (fstatat(here.file(), part, &now, AT_SYMLINK_NOFOLLOW) != 0 ||
            !same_file_status(now, seen))
            return walk_end::changed;
        const struct timespec pause { 0, 20000000 };
        nanosleep(&pause, nullptr);
    }
}

enum class step { entered, followed, done };

// One part of the path that is not the last: a folder to enter, or a link
// to follow.
step pass(place& here, const char* after, int& links, walk_end& end, walked& out) {
    struct stat status {};
    const int file = open_itself(here, status);
    end = walk_end::refused;
    if (file == no_file)
        return step::done;
    if (!may_take(here, status)) {
        close_keeping_errno(file);
        return step::done;
    }
    if (S_ISLNK(status.st_mode) && of_proc(file)) {
        close(file);
        out.through_link = true;
        const int into = openat(here.file(), part, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (into == no_file || fstat(into, &status) != 0) {
            if (into != no_file)
                close_keeping_errno(into);
            return step::done;
        }
        here.enter(into, status);
        return step::entered;
    }
    if (S_ISLNK(status.st_mode)) {
        const bool followed = ++links <= links_followed_max && follow(file, after);
        if (links > links_followed_max)
            errno = ELOOP;
        close_keeping_errno(file);
        out.through_link = true;
        return followed ? step::followed : step::done;
    }
    if (!S_ISDIR(status.st_mode)) {
        close(file);
        errno = ENOTDIR;
        return step::done;
    }
    here.enter(file, status);
    return step::entered;
}

// The last part of the path: the file to open, or a link to follow on.
step arrive(place& here, int access, bool make, int& links, walk_end& end, walked& out) {
    const int flags = access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    const int file = openat(here.file(), part, flags);
    if (file != no_file) {
        end = take_end(here, file, access, out);
        return step::done;
    }
    end = walk_end::refused;
    if (errno == ENXIO) {
        end = open_waiting(here, access, out);
        return step::done;
    }
    if (errno == ENOENT) {
        if (links == 0) {
            end = walk_end::absent;
            return step::done;
        }
        if (!make)
            return step::done;
        const int made = openat(here.file(), part, flags | O_CREAT | O_EXCL, 0666);
        if (made == no_file) {
            end = errno == EEXIST ? walk_end::changed : walk_end::refused;
            return step::done;
        }
        end = take_end(here, made, access, out);
        if (end == walk_end::opened)
            end = walk_end::made;
        return step::done;
    }
    if (errno != ELOOP)
        return step::done;
    // A link: opened itself, and followed on if it still is one.
    struct stat status {};
    const int link = open_itself(here, status);
    if (link == no_file || !S_ISLNK(status.st_mode)) {
        if (link != no_file)
            close(link);
        end = link != no_file || errno == ENOENT ? walk_end::changed : walk_end::refused;
        return step::done;
    }
    const bool taken = may_take(here, status);
    if (taken && of_proc(link)) {
        close(link);
        out.through_link = true;
        const int followed = openat(here.file(), part, flags & ~O_NOFOLLOW);
        end = followed == no_file ? walk_end::refused : take_end(here, followed, access, out);
        return step::done;
    }
    const bool followed = taken && ++links <= links_followed_max && follow(link, "");
    if (!followed && links > links_followed_max)
        errno = ELOOP;
    close_keeping_errno(link);
    out.through_link = true;
    return followed ? step::followed : step::done;
}

// The walk itself, from `here`; walk_to leaves the folder it ends in.
walk_end walk(place& here, int access, bool make, walked& out) {
    int links = 0;
    const char* at = rest;
    for (;;) {
        if (*at == '/') {
            const int root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (root == no_file)
                return walk_end::refused;
            here.enter(root);
            while (*at == '/')
                ++at;
        }
        const char* end_of_part = std::strchr(at, '/');
        if (end_of_part == nullptr)
            end_of_part = at + std::strlen(at);
        const auto size = static_cast<std::size_t>(end_of_part - at);
        if (size > NAME_MAX) {
            errno = ENAMETOOLONG;
            return walk_end::refused;
        }
        std::memcpy(part, at, size);
        part[size] = '\0';
        const char* next = end_of_part;
        while (*next == '/')
            ++next;
        const bool last = *next == '\0';
        const bool dots = std::strcmp(part, ".") == 0 || std::strcmp(part, "..") == 0;
        // A path that ends in a folder (".", "..", "/", a slash after the
        // last part) names no file to open.
        if (last && (size == 0 || dots || *end_of_part == '/')) {
            errno = EISDIR;
            return walk_end::refused;
        }
        if (dots) {
            if (part[1] == '.') {
                const int up = openat(here.file(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
                if (up == no_file)
                    return walk_end::refused;
                here.enter(up);
            }
            at = next;
            continue;
        }
        walk_end end = walk_end::refused;
        const step taken =
            last ? arrive(here, access, make, links, end, out) : pass(here, next, links, end, out);
        if (taken == step::done)
            return end;
        at = taken == step::entered ? next : rest;
    }
}

}  // namespace

walk_end walk_to(const char* name, int access, bool make, walked& out) {
    out = walked{};
    const std::size_t length = std::strlen(name);
    if (length >= path_room) {
        errno = ENAMETOOLONG;
        return walk_end::refused;
    }
    std::memcpy(rest, name, length + 1);
    place here;
    const walk_end end = walk(here, access, make, out);
    const int error = errno;
    here.leave();
    errno = error;
    return end;
}

}  // namespace romconv
