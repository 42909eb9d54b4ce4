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
std::atomic<const wchar_t*> pending_name{nullptr};

// The full paths of the listing and of its new file: ReplaceFileW and
// MoveFileExW are given these, not bare names, which some systems'
// ReplaceFileW refuses.
constexpr DWORD path_room = 32768;
wchar_t listing_path[path_room];
wchar_t new_path[path_room];

BOOL WINAPI on_interrupt(DWORD /*event*/) {
    const wchar_t* name = pending_name.load();
    if (name != nullptr)
        DeleteFileW(name);
    return FALSE;  // and the program ends as it would have
}

HANDLE handle_of(int file) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(file));
}

enum class sameness { different, same, unknown };

// Whether two open files are one.  A stream that is no file on a disk (a
// console, a pipe, none at all) is not the listing; a file whose identity
// cannot be had may be, and is taken for it by the callers.
sameness same_file(int one, int other) {
    BY_HANDLE_FILE_INFORMATION a{};
    BY_HANDLE_FILE_INFORMATION b{};
    if (!GetFileInformationByHandle(handle_of(one), &a))
        return sameness::unknown;
    const HANDLE handle = handle_of(other);
    if (handle == INVALID_HANDLE_VALUE || GetFileType(handle) != FILE_TYPE_DISK)
        return sameness::different;
    if (!GetFileInformationByHandle(handle, &b))
        return sameness::unknown;
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
                   a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow
               ? sameness::same
               : sameness::different;
}

// The full path of `name`, in `into`.
bool full_path(const char* name, wchar_t* into) {
    wchar_t wide[MAX_PATH];
    if (MultiByteToWideChar(CP_ACP, 0, name, -1, wide, MAX_PATH) == 0)
        return false;
    const DWORD length = GetFullPathNameW(wide, path_room, into, nullptr);
    return length > 0 && length < path_room;
}

// Marks the open new file to be deleted when it is closed, or clears the
// mark: set while it is written, so that a run that ends any way at all
// leaves no new file behind; cleared just before it takes the name.
bool delete_when_closed(int file, bool deleted) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = deleted ? TRUE : FALSE;
    return SetFileInformationByHandle(handle_of(file), FileDispositionInfo, &disposition,
                                      sizeof disposition) != 0;
}

// A number for the new file's name that no other run has at the time.
unsigned long unique_number() {
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    return static_cast<unsigned long>(now.QuadPart) & 0xFFFFFFFFUL;
}

// Makes the new file beside the listing, under a name that no file has,
// shared with nobody who would write or read it.
bool make_new_file(const char* name, listing& out, DWORD& error) {
    error = ERROR_FILE_EXISTS;
    for (int attempt = 0; attempt < 100 && error == ERROR_FILE_EXISTS; ++attempt) {
        new_file_name(name, GetCurrentProcessId(), unique_number(), out.new_name);
        if (!full_path(out.new_name, new_path)) {
            error = ERROR_FILENAME_EXCED_RANGE;
            break;
        }
        const HANDLE made = CreateFileW(new_path, GENERIC_READ | GENERIC_WRITE | DELETE,
                                        FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
        if (made == INVALID_HANDLE_VALUE) {
            error = GetLastError();
            continue;
        }
        const int file = _open_osfhandle(reinterpret_cast<intptr_t>(made), _O_BINARY);
        if (file == no_file) {
            CloseHandle(made);
            DeleteFileW(new_path);
            error = ERROR_TOO_MANY_OPEN_FILES;
            break;
        }
        pending_name.store(new_path);
        out.file = file;
        if (!delete_when_closed(file, true)) {
            // The mark is a safeguard: without it, the file is removed as
            // on every other failure, by name.
        }
        return true;
    }
    out.new_name[0] = '\0';
    return false;
}

// Whether a failed replace may work a moment later: a virus scanner or an
// indexer often holds a file that has just been closed.
bool held_by_another(DWORD error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
           error == ERROR_ACCESS_DENIED || error == ERROR_UNABLE_TO_REMOVE_REPLACED ||
           error == ERROR_UNABLE_TO_MOVE_REPLACEMENT;
}

// Gives the new file the listing's name.  Over an old listing ReplaceFileW
// keeps the old one's attributes (hidden, say) and security; where it fails
// for any other reason than a file held (the old listing gone, say), the
// new file is moved over it.
bool put_in_place(const listing& out) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (attempt > 0)
            Sleep(50);
        if (out.replacing) {
            if (ReplaceFileW(listing_path, new_path, nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS,
                             nullptr, nullptr))
                return true;
            if (held_by_another(GetLastError()))
                continue;
        }
        if (MoveFileExW(new_path, listing_path, MOVEFILE_REPLACE_EXISTING))
            return true;
        if (!held_by_another(GetLastError()))
            return false;
    }
    return false;
}

void remove_new_file(listing& out) {
    if (out.new_name[0] == '\0')
        return;
    if (!DeleteFileW(new_path) && GetLastError() != ERROR_FILE_NOT_FOUND)
        out.left_behind = true;
    pending_name.store(nullptr);
    if (!out.left_behind)
        out.new_name[0] = '\0';
}

}  // namespace

bool truncate_file(int file, std::size_t length) {
    return _chsize_s(file, static_cast<__int64>(length)) == 0;
}

bool file_length(int file, std::size_t& length) {
    const __int64 got = _filelengthi64(file);
    if (got < 0)
        return false;
    length = static_cast<std::size_t>(got);
    return true;
}

bool seek_to_start(int file) {
    return _lseeki64(file, 0, SEEK_SET) == 0;
}

int open_for_reading(const char* name) {
    return _open(name, _O_RDONLY | _O_BINARY);
}

int open_for_writing(const char* name) {
    return _open(name, _O_WRONLY | _O_CREAT | _O_BINARY, _S_IREAD | _S_IWRITE);
}

// An existing listing is opened, never created anew: Windows refuses to
// create anew over a hidden or system file, but opens one.
listing_refusal open_listing(const char* name, int input, listing& out) {
    out = listing{};
    out.name = name;
    if (!full_path(name, listing_path))
        return listing_refusal::cannot_open;
    DWORD error = 0;
    const int old = _open(name, _O_WRONLY | _O_BINARY);
    if (old == no_file) {
        if (errno != ENOENT)
            return listing_refusal::cannot_open;
        return make_new_file(name, out, error) ? listing_refusal::none
                                               : listing_refusal::cannot_open;
    }
    // Where the messages go, the listing cannot be replaced either: the
    // file is held open, and renaming over it fails.
    if (same_file(old, input) != sameness::different ||
        same_file(old, standard_output) != sameness::different ||
        same_file(old, standard_error) != sameness::different) {
        close_file(old);
        return listing_refusal::cannot_open;
    }
    const DWORD attributes = GetFileAttributesW(listing_path);  // of a link, not what it leads to
    const HANDLE handle = handle_of(old);
    const bool on_disk = GetFileType(handle) == FILE_TYPE_DISK;
    BY_HANDLE_FILE_INFORMATION information{};
    out.in_place = (attributes != INVALID_FILE_ATTRIBUTES &&
                    (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) ||
                   !on_disk || !GetFileInformationByHandle(handle, &information) ||
                   information.nNumberOfLinks > 1;
    if (!out.in_place) {
        out.replacing = true;
        // Closed before the new file is made: an old listing held open
        // here would make every replace fail.
        close_file(old);
        if (make_new_file(name, out, error))
            return listing_refusal::none;
        out.replacing = false;
        if (error != ERROR_ACCESS_DENIED)
            return listing_refusal::cannot_write;
        out.in_place = true;  // no new file may be made here
        out.file = _open(name, _O_WRONLY | _O_BINARY);
        if (out.file == no_file)
            return listing_refusal::cannot_open;
    } else {
        out.file = old;
    }
    out.cut = on_disk;
    if (out.cut) {
        // Opened for reading too where it may be, so that its old bytes
        // can be put back after a failed write.
        const int both = _open(name, _O_RDWR | _O_BINARY);
        if (both != no_file && same_file(both, out.file) == sameness::same) {
            close_file(out.file);
            out.file = both;
            out.readable = true;
        } else if (both != no_file) {
            close_file(both);
        }
    }
    return listing_refusal::none;
}

bool keep_listing(listing& out, const void* bytes, std::size_t size) {
    if (out.in_place)
        return write_in_place(out, static_cast<const char*>(bytes), size);
    std::size_t wrote = 0;
    bool done = write_counting(out.file, bytes, size, wrote) && _commit(out.file) == 0 &&
                delete_when_closed(out.file, false);
    done = close_file(out.file) && done;
    out.file = no_file;
    done = done && put_in_place(out);
    if (done) {
        pending_name.store(nullptr);
        out.new_name[0] = '\0';
    } else {
        remove_new_file(out);
    }
    return done;
}

void drop_listing(listing& out) {
    if (out.file != no_file)
        close_file(out.file);
    out.file = no_file;
    remove_new_file(out);
}

long read_some(int file, void* into, std::size_t size) {
    return _read(file, into, static_cast<unsigned>(size));
}

bool write_counting(int file, const void* bytes, std::size_t size, std::size_t& wrote) {
    return write_whole(
        [](int to, const char* next, std::size_t left) -> long {
            return _write(to, next, static_cast<unsigned>(left));
        },
        file, bytes, size, wrote);
}

bool write_all(int file, const void* bytes, std::size_t size) {
    std::size_t wrote = 0;
    return write_counting(file, bytes, size, wrote);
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
