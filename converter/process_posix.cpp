// What file_io needs of a POSIX process: its signals, its user and its
// number; and of Linux: files without a name, and extended attributes.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "file_io.h"
#include "file_io_process.h"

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

// Gives `file` the extended attributes of `old` that copied_attribute
// picks.  A file system without them has none to give.
bool copy_attributes(int file, int old) {
    static char names[4096];
    static char value[65536];  // the most one attribute can hold
    const ssize_t listed = flistxattr(old, names, sizeof names);
    if (listed < 0)
        return errno == ENOTSUP;
    for (ssize_t at = 0; at < listed; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
        const char* name = names + at;
        if (!copied_attribute(name))
            continue;
        const ssize_t size = fgetxattr(old, name, value, sizeof value);
        if (size < 0 || fsetxattr(file, name, value, static_cast<std::size_t>(size), 0) != 0)
            return false;
    }
    return true;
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

// A file without a name can be linked to one by its descriptor alone by a
// process that may read any file (root); anyone else links it by its place
// in /proc.
bool name_nameless_file(int file, const char* name) {
    if (linkat(file, "", AT_FDCWD, name, AT_EMPTY_PATH) == 0)
        return true;
    if (errno == EEXIST)
        return false;
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", file);
    return linkat(AT_FDCWD, path, AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0;
}

bool give_usual_mode(int file) {
    const mode_t mask = umask(0);
    umask(mask);
    return fchmod(file, 0666 & ~mask) == 0;
}

// The owner before the permission bits, since a change of owner clears the
// set-user-ID bit.  Only root may give a file away; anyone may give it a
// group they belong to.
bool give_what_the_old_had(int file, int old, unsigned long mode, long owner, long group) {
    struct stat now {};
    if (fstat(file, &now) != 0)
        return false;
    const bool root = geteuid() == 0;
    const uid_t new_owner = root ? static_cast<uid_t>(owner) : now.st_uid;
    const gid_t new_group = static_cast<gid_t>(group);
    if ((new_owner != now.st_uid || new_group != now.st_gid) &&
        fchown(file, root ? new_owner : static_cast<uid_t>(-1), new_group) != 0)
        return false;
    return copy_attributes(file, old) && fchmod(file, static_cast<mode_t>(mode)) == 0;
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
