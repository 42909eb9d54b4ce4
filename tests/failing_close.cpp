// Preloaded into the program under test (LD_PRELOAD) to stand for a file
// system that reports a lost write only when the file is closed: the close
// of Romfile.HEX, or of the new file that is to become it, fails with EIO.
// The descriptor is closed all the same, as the system does after such a
// failure; every other close is left alone.

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr const char* failing_name = "Romfile.HEX";

// True when `file` is open on a file of that name, in whatever folder, or
// on the new listing that is to take that name.
bool is_the_listing(int file) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", file);
    char target[4096];
    const ssize_t length = readlink(link, target, sizeof target - 1);
    if (length <= 0)
        return false;
    target[length] = '\0';
    const char* slash = std::strrchr(target, '/');
    const char* name = slash != nullptr ? slash + 1 : target;
    // A file made without a name shows as "#" and a number, and keeps that
    // name after it is given one: the new listing.
    return std::strncmp(name, failing_name, std::strlen(failing_name)) == 0 || name[0] == '#';
}

}  // namespace

// The system header names the parameter with a name reserved to it.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int close(int file) {
    const int caller_errno = errno;
    const bool fail = is_the_listing(file);
    errno = caller_errno;
    if (syscall(SYS_close, file) != 0)
        return -1;
    if (fail) {
        errno = EIO;
        return -1;
    }
    return 0;
}
