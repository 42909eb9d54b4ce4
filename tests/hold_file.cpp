// A Windows program for the end-to-end tests: another program that has a
// file open, shared as it says, while a run of romconv works beside it.
//
//   hold_file.exe hold PATH SHARE [USE]   opens PATH, says "held" on
//                                         standard output, and keeps it open
//                                         until its standard input ends
//   hold_file.exe try PATH SHARE [USE]    opens PATH and closes it; status 0
//                                         when it could, 1 when not
//   hold_file.exe mutex NAME              owns the named mutex NAME, says
//                                         "held", and keeps it until its
//                                         standard input ends
//
// SHARE names what the file is shared for, and USE what it is opened for
// (reading where not given), in the same letters: r (reading), w (writing)
// and d (deleting and renaming), in any order, or - for nothing.

#include <cstdio>
#include <cstring>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace {

// Until standard input ends.
void wait_for_the_end_of_input() {
    char rest[64];
    DWORD got = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), rest, sizeof rest, &got, nullptr) && got > 0) {
    }
}

// The bits of `letters`, of r, w and d, among `read`, `write` and `remove`.
DWORD bits_of(const char* letters, DWORD read, DWORD write, DWORD remove) {
    DWORD bits = 0;
    for (const char* letter = letters; *letter != '\0'; ++letter) {
        if (*letter == 'r')
            bits |= read;
        else if (*letter == 'w')
            bits |= write;
        else if (*letter == 'd')
            bits |= remove;
    }
    return bits;
}

int hold_mutex(const char* name) {
    const HANDLE mutex = CreateMutexA(nullptr, TRUE, name);
    if (mutex == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) {
        std::fprintf(stderr, "hold_file: mutex %s: error %lu\n", name, GetLastError());
        return 1;
    }
    std::fputs("held\n", stdout);
    std::fflush(stdout);
    wait_for_the_end_of_input();
    ReleaseMutex(mutex);
    CloseHandle(mutex);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "mutex") == 0)
        return hold_mutex(argv[2]);
    if ((argc != 4 && argc != 5) ||
        (std::strcmp(argv[1], "hold") != 0 && std::strcmp(argv[1], "try") != 0)) {
        std::fputs("usage: hold_file.exe hold|try PATH SHARE [USE], or hold_file.exe mutex NAME\n",
                   stderr);
        return 2;
    }
    const DWORD share = bits_of(argv[3], FILE_SHARE_READ, FILE_SHARE_WRITE, FILE_SHARE_DELETE);
    const DWORD use =
        argc == 5 ? bits_of(argv[4], GENERIC_READ, GENERIC_WRITE, DELETE) : GENERIC_READ;
    const HANDLE file =
        CreateFileA(argv[2], use, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "hold_file: %s: error %lu\n", argv[2], GetLastError());
        return 1;
    }
    if (std::strcmp(argv[1], "hold") == 0) {
        std::fputs("held\n", stdout);
        std::fflush(stdout);
        wait_for_the_end_of_input();
    }
    CloseHandle(file);
    return 0;
}
