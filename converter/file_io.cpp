#include "file_io.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <io.h>
#include <windows.h>
#else
#ifndef __wasi__
#include <csignal>
#endif

#include <unistd.h>
#endif

namespace romconv {

#ifdef _WIN32

int open_for_reading(const char* name) {
    return _open(name, _O_RDONLY | _O_BINARY);
}

// Without _O_TRUNC the file is opened, not created anew: Windows refuses
// to create anew over a hidden or system file, but opens one.
int open_for_writing(const char* name) {
    return _open(name, _O_WRONLY | _O_CREAT | _O_BINARY, _S_IREAD | _S_IWRITE);
}

bool same_file(int one, int other) {
    BY_HANDLE_FILE_INFORMATION a{};
    BY_HANDLE_FILE_INFORMATION b{};
    const auto handle = [](int file) { return reinterpret_cast<HANDLE>(_get_osfhandle(file)); };
    if (!GetFileInformationByHandle(handle(one), &a) ||
        !GetFileInformationByHandle(handle(other), &b))
        return false;
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
           a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

bool empty_file(int file) {
    struct _stat64 status {};
    if (_fstat64(file, &status) != 0)
        return false;
    return (status.st_mode & _S_IFMT) != _S_IFREG || truncate_file(file, 0);
}

long read_some(int file, void* into, std::size_t size) {
    return _read(file, into, static_cast<unsigned>(size));
}

namespace {
long write_some(int file, const char* bytes, std::size_t size) {
    return _write(file, bytes, static_cast<unsigned>(size));
}
}  // namespace

bool truncate_file(int file, std::size_t length) {
    return _chsize_s(file, static_cast<__int64>(length)) == 0;
}

bool close_file(int file) {
    return _close(file) == 0;
}

void set_binary_standard_streams() {
    _setmode(standard_output, _O_BINARY);
    _setmode(standard_error, _O_BINARY);
}

// Windows sends no signal for a failed write.
void ignore_write_signals() {}

#else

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

bool same_file(int one, int other) {
    struct stat a {};
    struct stat b {};
    if (fstat(one, &a) != 0 || fstat(other, &b) != 0)
        return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool empty_file(int file) {
    struct stat status {};
    if (fstat(file, &status) != 0)
        return false;
    return !S_ISREG(status.st_mode) || truncate_file(file, 0);
}

long read_some(int file, void* into, std::size_t size) {
    long got = 0;
    do {
        got = read(file, into, size);
    } while (got < 0 && errno == EINTR);
    return got;
}

namespace {
long write_some(int file, const char* bytes, std::size_t size) {
    return write(file, bytes, size);
}
}  // namespace

bool truncate_file(int file, std::size_t length) {
    int result = 0;
    do {
        result = ftruncate(file, static_cast<off_t>(length));
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

bool close_file(int file) {
    return close(file) == 0;
}

void set_binary_standard_streams() {}

#ifdef __wasi__
// WASI has no signals: a failed write is an error code there, as any other.
void ignore_write_signals() {}
#else
void ignore_write_signals() {
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
}
#endif

#endif

bool write_all(int file, const void* bytes, std::size_t size) {
    const char* next = static_cast<const char*>(bytes);
    while (size > 0) {
        const long wrote = write_some(file, next, size);
        if (wrote < 0 && errno == EINTR)
            continue;
        // A system that takes nothing and says no error would loop for
        // ever; count it as the failure it is.
        if (wrote <= 0)
            return false;
        next += wrote;
        size -= static_cast<std::size_t>(wrote);
    }
    return true;
}

}  // namespace romconv
