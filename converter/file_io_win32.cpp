// file_io on Windows.

#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>

#define WIN32_LEAN_AND_MEAN
#include <io.h>
#include <windows.h>

#include "file_io.h"
#include "file_io_system.h"

namespace romconv {

namespace {

// The new listing's name where the console's handler of Ctrl-C, which runs
// on a thread of its own, can see it, so that an interrupt removes the
// file: null while there is no such file.
std::atomic<const char*> pending_name{nullptr};

BOOL WINAPI on_interrupt(DWORD /*event*/) {
    const char* name = pending_name.load();
    if (name != nullptr)
        DeleteFileA(name);
    return FALSE;  // and the program ends as it would have
}

HANDLE handle_of(int file) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(file));
}

bool same_file(int one, int other) {
    BY_HANDLE_FILE_INFORMATION a{};
    BY_HANDLE_FILE_INFORMATION b{};
    if (!GetFileInformationByHandle(handle_of(one), &a) ||
        !GetFileInformationByHandle(handle_of(other), &b))
        return false;
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
           a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

// Makes the new file beside the listing, under a name that no file has: an
// earlier run killed before it could remove its own may have left one.  It
// may be deleted while open, so that an interrupt can remove it.
bool make_new_file(const char* name, listing& out) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        new_file_name(name, GetCurrentProcessId(), attempt, out.new_name);
        const HANDLE made = CreateFileA(out.new_name, GENERIC_READ | GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
        if (made != INVALID_HANDLE_VALUE) {
            const int file = _open_osfhandle(reinterpret_cast<intptr_t>(made), _O_BINARY);
            if (file == no_file) {
                CloseHandle(made);
                DeleteFileA(out.new_name);
                break;
            }
            pending_name.store(out.new_name);
            out.file = file;
            return true;
        }
        if (GetLastError() != ERROR_FILE_EXISTS)
            break;
    }
    out.new_name[0] = '\0';
    return false;
}

// Whether a failed replace may work a moment later: a virus scanner or an
// indexer often holds a file that has just been closed.
bool held_by_another(DWORD error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
           error == ERROR_LOCK_VIOLATION || error == ERROR_UNABLE_TO_REMOVE_REPLACED ||
           error == ERROR_UNABLE_TO_MOVE_REPLACEMENT;
}

// Gives the new file the listing's name.  Over an old listing that keeps
// the old one's attributes (hidden, say) and security.
bool put_in_place(const listing& out) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (attempt > 0)
            Sleep(50);
        if (out.replacing) {
            if (ReplaceFileA(out.name, out.new_name, nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS,
                             nullptr, nullptr))
                return true;
            if (GetLastError() != ERROR_FILE_NOT_FOUND) {  // else the old one has gone
                if (held_by_another(GetLastError()))
                    continue;
                return false;
            }
        }
        if (MoveFileExA(out.new_name, out.name, MOVEFILE_REPLACE_EXISTING))
            return true;
        if (!held_by_another(GetLastError()))
            return false;
    }
    return false;
}

// When the new file cannot take the listing's name, the listing is written
// in place instead: emptied, and given the new file's bytes.
bool copy_in_place(const listing& out) {
    const int from = _open(out.new_name, _O_RDONLY | _O_BINARY);
    if (from == no_file)
        return false;
    const int to = _open(out.name, _O_WRONLY | _O_BINARY);
    bool copied = to != no_file && truncate_file(to, 0);
    char bytes[4096];
    long got = 0;
    while (copied && (got = _read(from, bytes, sizeof bytes)) > 0)
        copied = write_all(to, bytes, static_cast<std::size_t>(got));
    copied = copied && got == 0;
    if (to != no_file && !close_file(to))
        copied = false;
    close_file(from);
    return copied;
}

}  // namespace

bool truncate_file(int file, std::size_t length) {
    return _chsize_s(file, static_cast<__int64>(length)) == 0;
}

void remove_new_file(listing& out) {
    DeleteFileA(out.new_name);
    pending_name.store(nullptr);
    out.new_name[0] = '\0';
}

int open_for_reading(const char* name) {
    return _open(name, _O_RDONLY | _O_BINARY);
}

int open_for_writing(const char* name) {
    return _open(name, _O_WRONLY | _O_CREAT | _O_BINARY, _S_IREAD | _S_IWRITE);
}

// An existing listing is opened, never created anew: Windows refuses to
// create anew over a hidden or system file, but opens one.
bool open_listing(const char* name, int input, listing& out) {
    out = listing{};
    out.name = name;
    const int old = _open(name, _O_WRONLY | _O_BINARY);
    if (old == no_file) {
        if (errno != ENOENT)
            return false;
        return make_new_file(name, out);
    }
    // Where the messages go, the listing cannot be replaced either: the
    // file is held open, and renaming over it fails.
    if (same_file(old, input) || same_file(old, standard_output) ||
        same_file(old, standard_error)) {
        close_file(old);
        return false;
    }
    const DWORD attributes = GetFileAttributesA(name);  // of a link, not what it leads to
    const HANDLE handle = handle_of(old);
    const bool on_disk = GetFileType(handle) == FILE_TYPE_DISK;
    BY_HANDLE_FILE_INFORMATION information{};
    out.in_place = (attributes != INVALID_FILE_ATTRIBUTES &&
                    (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) ||
                   !on_disk || !GetFileInformationByHandle(handle, &information) ||
                   information.nNumberOfLinks > 1;
    if (!out.in_place) {
        out.replacing = true;
        if (make_new_file(name, out)) {
            close_file(old);
            return true;
        }
        out.in_place = true;  // no new file may be made here
        out.replacing = false;
    }
    out.file = old;
    out.must_empty = on_disk;
    return true;
}

bool write_listing(listing& out, const void* bytes, std::size_t size) {
    return write_emptying_first(out, bytes, size);
}

bool keep_listing(listing& out) {
    if (out.in_place)
        return close_file(out.file);
    const bool flushed = _commit(out.file) == 0;
    if (!close_file(out.file) || !flushed || !(put_in_place(out) || copy_in_place(out))) {
        remove_new_file(out);
        return false;
    }
    remove_new_file(out);  // gone already, unless it was copied in place
    return true;
}

long read_some(int file, void* into, std::size_t size) {
    return _read(file, into, static_cast<unsigned>(size));
}

bool write_all(int file, const void* bytes, std::size_t size) {
    return write_whole(
        [](int to, const char* next, std::size_t left) -> long {
            return _write(to, next, static_cast<unsigned>(left));
        },
        file, bytes, size);
}

bool close_file(int file) {
    return _close(file) == 0;
}

void set_binary_standard_streams() {
    _setmode(standard_output, _O_BINARY);
    _setmode(standard_error, _O_BINARY);
}

// Windows sends no signal for a failed write; Ctrl-C and Ctrl-Break, and
// the console closed, come to a handler of the console's.
void set_up_signals() {
    SetConsoleCtrlHandler(on_interrupt, TRUE);
}

}  // namespace romconv
