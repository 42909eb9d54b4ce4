#include "test_support.h"

#include "file_io.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdint>
#else
#include <sys/socket.h>
#include <unistd.h>
#endif

using namespace romconv;

namespace {

#ifdef _WIN32

// A pipe of messages: each write is a read of its own.  Its name is this
// process's own and new for each pipe.
bool make_packet_pipe(int ends[2]) {
    static int made = 0;
    const std::string name = "\\\\.\\pipe\\romconv-test-" + std::to_string(GetCurrentProcessId()) +
                             "-" + std::to_string(++made);
    const HANDLE reading = CreateNamedPipeA(
        name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
    if (reading == INVALID_HANDLE_VALUE)
        return false;
    const HANDLE writing =
        CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (writing == INVALID_HANDLE_VALUE) {
        CloseHandle(reading);
        return false;
    }
    ends[0] = _open_osfhandle(reinterpret_cast<std::intptr_t>(reading), _O_RDONLY | _O_BINARY);
    ends[1] = _open_osfhandle(reinterpret_cast<std::intptr_t>(writing), _O_WRONLY | _O_BINARY);
    return ends[0] != no_file && ends[1] != no_file;
}

#else

// A socket pair of packets: each write is a read of its own.
bool make_packet_pipe(int ends[2]) {
    return socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends) == 0;
}

#endif

}  // namespace

int open_pieces(const std::vector<std::string>& pieces) {
    int ends[2] = {no_file, no_file};
    if (!make_packet_pipe(ends))
        return no_file;
    bool written = true;
    for (const std::string& piece : pieces)
        written = written && write_all(ends[1], piece.data(), piece.size());
    close_file(ends[1]);
    if (!written) {
        close_file(ends[0]);
        return no_file;
    }
    return ends[0];
}
