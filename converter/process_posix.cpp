// What file_io needs of a POSIX process: its signals, its user and its
// number; and of Linux: files without a name, and extended attributes.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <climits>

#include "file_io.h"
#include "file_io_process.h"
#include "path_walk.h"

namespace romconv {

namespace {

// The new listing's name where a signal handler can see it: null while
// there is no such file.
const char* volatile pending_name = nullptr;

constexpr int interrupts[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t before_held;

extern "C" void on_interrupt(int signal_number) {
    const char* name = pending_name;
    if (name != nullptr)
        unlink(name);
    // The handler was reset when it was called: the signal, sent again,
    // ends the program as it would have without one.
    raise(signal_number);
}

// Whether the extended attribute `name` is one a listing's owner gave it
// and would miss: an ACL, or a user's own.  What the system keeps of its
// own (a security label, say) the new file gets from the system.
bool copied_attribute(const char* name) {
    return std::strncmp(name, "user.", 5) == 0 || std::strcmp(name, "system.posix_acl_access") == 0;
}

// Whether a refusal to give the new file a permission bit, an owner or an
// attribute says that its file system keeps no such thing (FAT, exFAT, a
// share without Unix extensions), not that the run may not: the file is
// the runner's own, and the run gives nothing it has not checked it may.
// The kernel's FAT answers EPERM to a mode its mask cannot show, a FUSE
// file system without the call ENOSYS.
bool not_kept_here(int error) {
    return error == EOPNOTSUPP || error == ENOTSUP || error == ENOSYS || error == EPERM;
}

// Gives `file` the extended attributes of `old` that copied_attribute
// picks.  A file system without them has none to give, or keeps none.
bool copy_attributes(int file, int old) {
    static char names[4096];
    static char value[65536];  // the most one attribute can hold
    const ssize_t listed = flistxattr(old, names, sizeof names);
    if (listed < 0)
        return errno == ENOTSUP || errno == ENOSYS;
    for (ssize_t at = 0; at < listed; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
        const char* name = names + at;
        if (!copied_attribute(name))
            continue;
        const ssize_t size = fgetxattr(old, name, value, sizeof value);
        if (size < 0)
            return false;
        if (fsetxattr(file, name, value, static_cast<std::size_t>(size), 0) != 0 &&
            !not_kept_here(errno))
            return false;
    }
    return true;
}

// Sets the permission bits, unless the file has them already; a file
// system that cannot show them keeps what it shows.
bool give_mode(int file, mode_t mode) {
    struct stat now {};
    if (fstat(file, &now) != 0)
        return false;
    if ((now.st_mode & 07777) == mode)
        return true;
    return fchmod(file, mode) == 0 || not_kept_here(errno);
}

}  // namespace

unsigned long process_number() {
    return static_cast<unsigned long>(getpid());
}

void hold_interrupts() {
    sigset_t held;
    sigemptyset(&held);
    for (const int signal_number : interrupts)
        sigaddset(&held, signal_number);
    sigprocmask(SIG_BLOCK, &held, &before_held);
}

void let_interrupts_go() {
    sigprocmask(SIG_SETMASK, &before_held, nullptr);
}

void remember_new_file(const char* name) {
    pending_name = name;
}

void forget_new_file() {
    pending_name = nullptr;
}

int make_nameless_file(unsigned mode) {
    const int file = open(".", O_TMPFILE | O_WRONLY | O_CLOEXEC, static_cast<mode_t>(mode));
    // An older kernel takes O_TMPFILE for a plain open of the folder.
    if (file == no_file && errno == EISDIR)
        errno = EOPNOTSUPP;
    return file;
}

namespace {

// The place in /proc of the open `file`, which stands for the very file the
// descriptor does.
struct proc_place {
    char path[32];
    explicit proc_place(int file) { std::snprintf(path, sizeof path, "/proc/self/fd/%d", file); }
};

}  // namespace

// A file without a name can be linked to one by its descriptor alone by a
// process that may read any file (root); anyone else links it by its place
// in /proc.
bool name_nameless_file(int file, const char* name) {
    if (linkat(file, "", AT_FDCWD, name, AT_EMPTY_PATH) == 0)
        return true;
    if (errno == EEXIST)
        return false;
    return linkat(AT_FDCWD, proc_place(file).path, AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0;
}

// By its place in /proc, which opens the file the descriptor stands for.
int reopen_to_read_too(int file, const char* /*name*/) {
    return open(proc_place(file).path, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
}

bool may_give(long owner, long group) {
    if (geteuid() == 0)
        return true;
    if (static_cast<uid_t>(owner) != geteuid())
        return false;
    const auto wanted = static_cast<gid_t>(group);
    if (wanted == getegid())
        return true;
    static gid_t groups[NGROUPS_MAX];
    const int count = getgroups(NGROUPS_MAX, groups);
    for (int at = 0; at < count; ++at)
        if (groups[at] == wanted)
            return true;
    return false;
}

bool give_usual_mode(int file) {
    const mode_t mask = umask(0);
    umask(mask);
    return give_mode(file, 0666 & ~mask);
}

// The owner before the permission bits, since a change of owner clears the
// set-user-ID bit.  Only root may give a file away; anyone may give it a
// group they belong to (open_listing has checked that the run may).  Where
// the file system keeps no other owner or group, the new file has none of
// the bits that were the old owner's or group's to have more than others.
bool give_what_the_old_had(int file, int old, unsigned long mode, long owner, long group) {
    struct stat now {};
    if (fstat(file, &now) != 0)
        return false;
    const bool root = geteuid() == 0;
    const uid_t new_owner = root ? static_cast<uid_t>(owner) : now.st_uid;
    const gid_t new_group = static_cast<gid_t>(group);
    auto bits = static_cast<mode_t>(mode);
    if (new_owner != now.st_uid || new_group != now.st_gid) {
        if (fchown(file, root ? new_owner : static_cast<uid_t>(-1), new_group) != 0) {
            if (!not_kept_here(errno))
                return false;
            if (fstat(file, &now) != 0)
                return false;
            if (now.st_uid != new_owner)
                bits &= ~static_cast<mode_t>(S_ISUID);
            if (now.st_gid != new_group)
                bits &= ~static_cast<mode_t>(S_ISGID | S_IRWXG);
        }
    }
    return copy_attributes(file, old) && give_mode(file, bits);
}

int open_current_folder() {
    const int folder = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder == no_file && errno == EACCES)
        return folder_read_refused;
    return folder;
}

bool others_may_write_folder(int folder) {
    struct stat status {};
    const int looked = folder >= 0 ? fstat(folder, &status) : stat(".", &status);
    return looked != 0 || others_may_write(status);
}

void flush_served_disks(int file) {
    constexpr long fuse_super_magic = 0x65735546;
    static int served = -1;  // not looked at yet
    if (served < 0) {
        struct statfs system {};
        served = fstatfs(file, &system) == 0 && static_cast<long>(system.f_type) == fuse_super_magic
                     ? 1
                     : 0;
    }
    if (served == 1)
        sync();
}

// A file system that keeps nothing (EINVAL) has nothing to wait for.
bool flush_folder(int folder) {
    if (folder == folder_read_refused) {
        sync();
        return true;
    }
    int result = 0;
    do {
        result = fsync(folder);
    } while (result != 0 && errno == EINTR);
    const bool flushed = result == 0 || errno == EINVAL;
    if (flushed)
        flush_served_disks(folder);
    close(folder);
    return flushed;
}

// The first file a run opens takes the lowest number that is free: one of
// the three only where that stream is closed.  Then the file moves past
// them, and the null device is opened for it and for any stream after it
// that is closed as well, each taking the lowest number free, its own.
int past_standard_streams(int file) {
    if (file < 0 || file > standard_error)
        return file;
    const int moved = fcntl(file, F_DUPFD_CLOEXEC, standard_error + 1);
    const int error = errno;
    close(file);
    for (int stream = file; stream <= standard_error; ++stream)
        if (stream == file || (fcntl(stream, F_GETFD) < 0 && errno == EBADF))
            open("/dev/null", O_RDWR | O_NOCTTY);
    errno = error;
    return moved;
}

void set_up_signals() {
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    for (const int signal_number : interrupts) {
        struct sigaction action {};
        struct sigaction before {};
        action.sa_handler = on_interrupt;
        action.sa_flags = SA_RESETHAND;
        sigemptyset(&action.sa_mask);
        // An interrupt the program was started to ignore (nohup, a job in
        // the background) stays ignored.
        if (sigaction(signal_number, nullptr, &before) == 0 && before.sa_handler != SIG_IGN)
            sigaction(signal_number, &action, nullptr);
    }
}

}  // namespace romconv
