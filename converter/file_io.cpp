#include "file_io.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace romconv {

#ifdef _WIN32

int open_for_reading(const char* name) {
    return _open(name, _O_RDONLY | _O_BINARY);
}

int open_for_writing(const char* name) {
    return _open(name, _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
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
    return open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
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
