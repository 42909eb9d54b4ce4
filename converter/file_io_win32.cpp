// file_io on Windows.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <cwctype>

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
// MoveFileExW are given these, not bare names, which Wine's ReplaceFileW
// refuses (it takes the folder for its temporary file from the name).
constexpr DWORD path_room = 32768;
wchar_t listing_path[path_room];
wchar_t new_path[path_room];
wchar_t input_path[path_room];  // only to look at the input where it was refused

// Set while nothing is held; reset while a listing is written in place, so
// that an interrupt then waits until the listing is whole and cut, and ends
// the program with the old listing or the new, never the new words over the
// old tail.
HANDLE free_to_end = nullptr;

BOOL WINAPI on_interrupt(DWORD /*event*/) {
    if (free_to_end != nullptr)
        WaitForSingleObject(free_to_end, INFINITE);
    const wchar_t* name = pending_name.load();
    if (name != nullptr)
        DeleteFileW(name);
    return FALSE;  // and the program ends as it would have
}

HANDLE handle_of(int file) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(file));
}

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

enum class sameness { different, same, unknown };

bool on_disk(HANDLE handle) {
    return handle != INVALID_HANDLE_VALUE && GetFileType(handle) == FILE_TYPE_DISK;
}

// Whether the two files' FileIdInfo (Windows 8 on) says they are one.  Wine
// gives it for a file that it cannot give GetFileInformationByHandle for
// (a file it has no Windows name for: a standard stream it was handed, a
// file reached through /proc), with 0 for a volume it cannot name: there
// the file numbers alone tell.
sameness same_file_id(HANDLE first, HANDLE second) {
    FILE_ID_INFO a{};
    FILE_ID_INFO b{};
    if (!GetFileInformationByHandleEx(first, FileIdInfo, &a, sizeof a) ||
        !GetFileInformationByHandleEx(second, FileIdInfo, &b, sizeof b))
        return sameness::unknown;
    const bool volume = a.VolumeSerialNumber == b.VolumeSerialNumber || a.VolumeSerialNumber == 0 ||
                        b.VolumeSerialNumber == 0;
    return volume && std::memcmp(&a.FileId, &b.FileId, sizeof a.FileId) == 0 ? sameness::same
                                                                             : sameness::different;
}

// Whether two open files are one.  A stream that is no file on a disk (a
// console, a pipe, a device, none at all) has no identity to compare, and
// is taken for no other file; a file on a disk whose identity cannot be
// had may be the other, and is taken for it by the callers.
sameness same_file(int one, int other) {
    const HANDLE first = handle_of(one);
    const HANDLE second = handle_of(other);
    if (!on_disk(first) || !on_disk(second))
        return sameness::different;
    BY_HANDLE_FILE_INFORMATION a{};
    BY_HANDLE_FILE_INFORMATION b{};
    if (!GetFileInformationByHandle(first, &a) || !GetFileInformationByHandle(second, &b))
        return same_file_id(first, second);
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

// Whether the listing's name leads to a file elsewhere, or to a file of
// another name: a link that the system does not show as a reparse point.
// (Wine shows a Unix symbolic link as the file it leads to, and its
// ReplaceFileW would move that file away from its own folder, and remove
// it.)  Told by the final path of the open file, where the name led,
// against the final path of the listing's folder with the name in it;
// false where either cannot be had.
bool leads_elsewhere(HANDLE file) {
    static wchar_t led_to[path_room];
    static wchar_t expected[path_room];
    const DWORD length = GetFinalPathNameByHandleW(file, led_to, path_room, FILE_NAME_NORMALIZED);
    const wchar_t* name = wcsrchr(listing_path, L'\\');
    if (length == 0 || length >= path_room || name == nullptr)
        return false;
    ++name;
    const auto folder_length = static_cast<std::size_t>(name - listing_path);
    wmemcpy(expected, listing_path, folder_length);
    expected[folder_length] = L'\0';
    const HANDLE folder = CreateFileW(expected, 0, share_all, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (folder == INVALID_HANDLE_VALUE)
        return false;
    DWORD at = GetFinalPathNameByHandleW(folder, expected, path_room, FILE_NAME_NORMALIZED);
    CloseHandle(folder);
    if (at == 0 || at + 1 + wcslen(name) >= path_room)
        return false;
    if (expected[at - 1] != L'\\')
        expected[at++] = L'\\';
    wcscpy(expected + at, name);
    return CompareStringOrdinal(led_to, -1, expected, -1, TRUE) != CSTR_EQUAL;
}

// Whether the open new file is marked to be deleted when it is closed.
bool marked = false;

// Marks the open new file to be deleted when it is closed, or clears the
// mark: set while it is written, so that a run that ends any way at all,
// killed included, leaves no new file behind; cleared just before it takes
// the name.  A file that could not be marked has no mark to clear.
bool delete_when_closed(int file, bool deleted) {
    if (!deleted && !marked)
        return true;
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = deleted ? TRUE : FALSE;
    const bool done = SetFileInformationByHandle(handle_of(file), FileDispositionInfo, &disposition,
                                                 sizeof disposition) != 0;
    if (done)
        marked = deleted;
    return done;
}

// Opens the existing file `path` with `access`, shared with whoever else
// has it open, for any use, removing it included.
int open_existing(const wchar_t* path, DWORD access, DWORD& error) {
    const HANDLE opened = CreateFileW(path, access, share_all, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (opened == INVALID_HANDLE_VALUE) {
        error = GetLastError();
        return no_file;
    }
    const int file = _open_osfhandle(reinterpret_cast<intptr_t>(opened), _O_BINARY);
    if (file == no_file) {
        CloseHandle(opened);
        error = ERROR_TOO_MANY_OPEN_FILES;
    }
    return file;
}

// Opens the new file, closed for a move that another program's hold made
// fail, again, and marks it to be deleted when closed, for the wait before
// the next try; no_file where it cannot be, and then it has no mark.
int open_and_mark_again() {
    DWORD error = 0;
    const int file = open_existing(new_path, DELETE, error);
    if (file == no_file)
        return no_file;
    marked = false;
    delete_when_closed(file, true);
    return file;
}

// A number for the new file's name that no other run has at the time.
unsigned long unique_number() {
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    return static_cast<unsigned long>(now.QuadPart) & 0xFFFFFFFFUL;
}

// The attributes of an old listing that its new file is made with, hidden
// and system among them: Windows' ReplaceFileW gives the new file the old
// one's attributes, but Wine's does not, and moving the new file over the
// old one would not either.
constexpr DWORD kept_attributes =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Makes the new file beside the listing, under a name that no file has,
// shared with nobody who would write or read it, with `attributes`.
bool make_beside(const char* name, DWORD attributes, listing& out, DWORD& error) {
    if (attributes == 0)
        attributes = FILE_ATTRIBUTE_NORMAL;
    error = ERROR_FILE_EXISTS;
    for (int attempt = 0; attempt < 100 && error == ERROR_FILE_EXISTS; ++attempt) {
        new_file_name(name, GetCurrentProcessId(), unique_number(), out.new_name);
        if (!full_path(out.new_name, new_path)) {
            error = ERROR_FILENAME_EXCED_RANGE;
            break;
        }
        const HANDLE made =
            CreateFileW(new_path, GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr,
                        CREATE_NEW, attributes, nullptr);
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
        // The mark is a safeguard: without it, the file is removed as on
        // every other failure, by name.
        marked = false;
        delete_when_closed(file, true);
        return true;
    }
    out.new_name[0] = '\0';
    SetLastError(error);
    return false;
}

// Whether a failed replace may work a moment later: a virus scanner or an
// indexer often holds a file that has just been closed.
bool held_by_another(DWORD error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
           error == ERROR_ACCESS_DENIED || error == ERROR_UNABLE_TO_REMOVE_REPLACED ||
           error == ERROR_UNABLE_TO_MOVE_REPLACEMENT;
}

enum class old_state { free, held, gone, folder, unknown };

// Whether the old listing may be removed now: it is held while another
// program has it open without letting it be removed, and then no replace
// can work.  (Wine's ReplaceFileW, failing so, would leave behind the
// empty file that it made to move the old listing to.)  A folder that has
// taken the listing's name meanwhile is told apart: the open of a folder
// is denied, and Wine's ReplaceFileW would move the folder away under a
// name of its own, and leave it there.
old_state look_at_old_listing() {
    const HANDLE old = CreateFileW(listing_path, DELETE, share_all, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    if (old != INVALID_HANDLE_VALUE) {
        CloseHandle(old);
        return old_state::free;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND)
        return old_state::gone;
    if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION)
        return old_state::held;
    const DWORD attributes = GetFileAttributesW(listing_path);
    return error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
                   (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0
               ? old_state::folder
               : old_state::unknown;
}

// Gives the new file the listing's name, once.  Over an old listing
// ReplaceFileW keeps the old one's attributes (hidden, say) and security;
// where the old listing has gone, or ReplaceFileW fails for any other
// reason than a file held, the new file is moved over it.
bool replace_or_move(const listing& out) {
    if (out.replacing && look_at_old_listing() != old_state::gone) {
        if (ReplaceFileW(listing_path, new_path, nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                         nullptr))
            return true;
        if (held_by_another(GetLastError()))
            return false;
    }
    // Written through: the move is on the disk when it returns.
    return MoveFileExW(new_path, listing_path,
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

// Opens the existing listing with `access`, shared for any use: so that
// other runs that have it open for a moment never stand in the way of a
// replace.
int open_existing_listing(DWORD access, DWORD& error) {
    return open_existing(listing_path, access, error);
}

// Runs that put a listing in place at the same time take turns at it,
// with a mutex named for the listing's full path: a replace takes several
// steps on some systems (Wine's moves the old listing aside, under a name
// of its own, before the new one takes its name), and a replace made
// between another's steps finds the old listing gone and leaves that
// other name behind.  A run waits for its turn a while at most: one that
// hangs in its turn must not stop the others.  Null: no turn taken.
HANDLE take_turn() {
    std::uint64_t hash = 14695981039346656037ULL;  // FNV-1a, of the path in capitals
    for (const wchar_t* at = listing_path; *at != L'\0'; ++at) {
        hash ^= static_cast<std::uint64_t>(towupper(*at));
        hash *= 1099511628211ULL;
    }
    wchar_t name[40] = L"Local\\romconv-";
    wchar_t* at = name + wcslen(name);
    for (int shift = 60; shift >= 0; shift -= 4)
        *at++ = L"0123456789abcdef"[(hash >> shift) & 0xF];
    *at = L'\0';
    const HANDLE turn = CreateMutexW(nullptr, FALSE, name);
    if (turn == nullptr)
        return nullptr;
    const DWORD waited = WaitForSingleObject(turn, 10000);
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
        CloseHandle(turn);
        return nullptr;
    }
    return turn;
}

void end_turn(HANDLE turn) {
    if (turn != nullptr) {
        ReleaseMutex(turn);
        CloseHandle(turn);
    }
}

// Puts the new file, open in `file`, in the listing's place, trying a
// while (20 x 50 ms) as long as another program holds the listing, the old
// one or one made meanwhile: the new file waits open and marked to be
// deleted when closed, so that a run killed while it waits leaves none.
// The mark is cleared and the file closed just before each try, once the
// run has its turn at the replace (which it may wait for a while), and
// after a try that a hold made fail the file is opened and marked again.
// A failed close is said as such, and no try is made; nor is one where a
// folder has taken the listing's name (`why` the program's own reason).
bool wait_and_put_in_place(const listing& out, int file, DWORD& why) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (attempt > 0)
            Sleep(50);
        const old_state old = look_at_old_listing();
        if (old == old_state::held)
            continue;
        if (old == old_state::folder) {
            if (file != no_file)
                close_file(file);  // marked: the new file goes with it
            why = static_cast<DWORD>(error_is_folder);
            return false;
        }
        const HANDLE turn = take_turn();
        if (file != no_file) {
            const bool cleared = delete_when_closed(file, false);
            why = cleared ? 0 : GetLastError();
            const bool closed = close_file(file);
            if (cleared && !closed)
                why = GetLastError();
            if (!cleared || !closed) {
                end_turn(turn);
                return false;
            }
        }
        // Closed now: a try that a hold made fail opens it again below.
        const bool done = replace_or_move(out);
        why = GetLastError();
        end_turn(turn);
        if (done)
            return true;
        if (!held_by_another(why))
            return false;
        file = open_and_mark_again();
    }
    if (file != no_file)
        close_file(file);  // marked: the new file goes with it
    why = ERROR_SHARING_VIOLATION;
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

bool flush_to_disk(int file) {
    return _commit(file) == 0;
}

bool seek_to_start(int file) {
    return _lseeki64(file, 0, SEEK_SET) == 0;
}

namespace {

// Why the last open failed where Windows says only that access was denied,
// in the program's own words (a folder, a read-only file), or 0.
int own_reason = 0;

// Windows answers ERROR_ACCESS_DENIED to an open of a folder, of a
// read-only file for writing and of a file the runner may not open alike:
// the file's attributes tell the first two apart.  `writing`: whether it
// was to be written, for which read-only is a reason.
int denied_because(const wchar_t* path, DWORD error, bool writing) {
    if (error != ERROR_ACCESS_DENIED)
        return 0;
    const DWORD attributes = GetFileAttributesW(path);
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return 0;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return error_is_folder;
    return writing && (attributes & FILE_ATTRIBUTE_READONLY) != 0 ? error_read_only : 0;
}

}  // namespace

int open_for_reading(const char* name) {
    own_reason = 0;
    const int file = _open(name, _O_RDONLY | _O_BINARY);
    if (file != no_file)
        return file;
    const DWORD error = GetLastError();
    if (full_path(name, input_path))
        own_reason = denied_because(input_path, error, false);
    SetLastError(error);
    return file;
}

int last_error() {
    return own_reason != 0 ? own_reason : static_cast<int>(GetLastError());
}

// The system's message, in the system's language, without its line end.
void describe_error(int error, char* into, std::size_t room) {
    DWORD length =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                       static_cast<DWORD>(error), 0, into, static_cast<DWORD>(room), nullptr);
    while (length > 0 &&
           (into[length - 1] == '\n' || into[length - 1] == '\r' || into[length - 1] == ' '))
        --length;
    if (length == 0)
        std::snprintf(into, room, "Error %d", error);
    else
        into[length] = '\0';
}

// An existing listing is opened, never created anew: Windows refuses to
// create anew over a hidden or system file, but opens one.
listing_refusal look_at_listing(const char* name, int input, old_listing& found, listing& out) {
    if (!full_path(name, listing_path))
        return listing_refusal::cannot_open;
    DWORD error = 0;
    const int old = open_existing_listing(GENERIC_WRITE, error);
    if (old == no_file && (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND))
        return listing_refusal::none;
    if (old == no_file) {
        out.error = denied_because(listing_path, error, true);
        SetLastError(error);
        return listing_refusal::cannot_open;
    }
    // Where the messages go, the listing cannot be replaced either: the
    // file is held open, and renaming over it fails.
    if (same_file(old, input) != sameness::different) {
        close_file(old);
        out.error = error_is_input;
        return listing_refusal::cannot_open;
    }
    if (same_file(old, standard_output) != sameness::different ||
        same_file(old, standard_error) != sameness::different) {
        close_file(old);
        out.error = error_where_messages_go;
        return listing_refusal::cannot_open;
    }
    const DWORD attributes = GetFileAttributesW(listing_path);  // of a link, not what it leads to
    const HANDLE handle = handle_of(old);
    BY_HANDLE_FILE_INFORMATION information{};
    found.exists = true;
    found.has_length = on_disk(handle);
    found.own_file = found.has_length &&
                     (attributes == INVALID_FILE_ATTRIBUTES ||
                      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) &&
                     GetFileInformationByHandle(handle, &information) &&
                     information.nNumberOfLinks <= 1 && !leads_elsewhere(handle);
    found.may_give = true;  // what a new file keeps is its attributes, anyone's to give
    out.mode = attributes == INVALID_FILE_ATTRIBUTES ? 0 : attributes & kept_attributes;
    out.old = old;
    return listing_refusal::none;
}

// The old listing is closed before the new file is made: held open here,
// it would make every replace fail.
new_file make_new_file(const char* name, listing& out) {
    if (out.old != no_file)
        close_file(out.old);
    out.old = no_file;
    DWORD error = 0;
    out.way = writing::named_file;
    if (make_beside(name, static_cast<DWORD>(out.mode), out, error))
        return new_file::made;
    return error == ERROR_ACCESS_DENIED ? new_file::refused : new_file::failed;
}

// Opened again where it was closed for a new file that the folder refused;
// opened for reading too where it may be, so that its old bytes can be put
// back after a failed write.
listing_refusal ready_in_place(listing& out) {
    DWORD error = 0;
    if (out.old == no_file)
        out.old = open_existing_listing(GENERIC_WRITE, error);
    out.file = out.old;
    out.old = no_file;
    if (out.file == no_file)
        return listing_refusal::cannot_open;
    if (out.way == writing::in_place_write_only) {
        const int both = open_existing_listing(GENERIC_READ | GENERIC_WRITE, error);
        if (both != no_file && same_file(both, out.file) == sameness::same) {
            close_file(out.file);
            out.file = both;
            out.way = writing::in_place_kept;
        } else if (both != no_file) {
            close_file(both);
        }
    }
    return listing_refusal::none;
}

// The first failure's error is kept: the removal after it may change the
// system's last error.
bool keep_listing(listing& out, const void* bytes, std::size_t size) {
    if (out.way == writing::into_stream)
        return write_in_place(out, static_cast<const char*>(bytes), size);
    if (in_place(out)) {
        ResetEvent(free_to_end);
        const bool done = write_in_place(out, static_cast<const char*>(bytes), size);
        SetEvent(free_to_end);
        return done;
    }
    std::size_t wrote = 0;
    bool done = write_counting(out.file, bytes, size, wrote) && _commit(out.file) == 0;
    DWORD why = done ? 0 : GetLastError();
    if (done) {
        done = wait_and_put_in_place(out, out.file, why);
    } else {
        close_file(out.file);
    }
    out.file = no_file;
    if (done) {
        pending_name.store(nullptr);
        out.new_name[0] = '\0';
    } else {
        remove_new_file(out);
        out.error = static_cast<int>(why);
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

// Straight through WriteFile, not the C library's _write: a write that
// stops part-way (at a file-size limit under Wine, say) is counted for
// what got out, where _write says only that it failed, and the bytes that
// got out would be taken for none.
bool write_counting(int file, const void* bytes, std::size_t size, std::size_t& wrote) {
    return write_whole(
        [](int to, const char* next, std::size_t left) -> long {
            constexpr std::size_t most = 1UL << 30;
            DWORD written = 0;
            const bool done =
                WriteFile(handle_of(to), next, static_cast<DWORD>(left < most ? left : most),
                          &written, nullptr) != 0;
            return done || written > 0 ? static_cast<long>(written) : -1;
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
    free_to_end = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    SetConsoleCtrlHandler(on_interrupt, TRUE);
}

}  // namespace romconv
