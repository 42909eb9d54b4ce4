// A Linux program for the end-to-end tests: runs a program under ptrace and
// freezes it at the entry of one of its system calls, so that a test can
// take what the disk holds at that instant, as a power cut would.
//
//   freeze_at N COMMAND...   runs COMMAND; at the entry of its N-th system
//                            call (from 1) says "frozen NAME" on standard
//                            output, NAME the call's number, and waits until
//                            a line comes on its standard input, then lets
//                            the call and the rest of the run go on
//   freeze_at 0 COMMAND...   runs COMMAND through, and says "calls C"
//
// The calls are counted from the program's first rt_sigaction for SIGXFSZ,
// the first call of its own: the C library's and the sanitizers' start-up
// comes before it.  COMMAND reads nothing: its standard input is the null
// device.  The status is COMMAND's, or 128 and the signal that ended it.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

bool starts_the_count(pid_t child) {
    struct __ptrace_syscall_info info {};
    if (ptrace(PTRACE_GET_SYSCALL_INFO, child, sizeof info, &info) <= 0)
        return false;
    return info.op == PTRACE_SYSCALL_INFO_ENTRY && info.entry.nr == SYS_rt_sigaction &&
           info.entry.args[0] == SIGXFSZ;
}

long call_number(pid_t child) {
    struct __ptrace_syscall_info info {};
    if (ptrace(PTRACE_GET_SYSCALL_INFO, child, sizeof info, &info) <= 0)
        return -1;
    return info.op == PTRACE_SYSCALL_INFO_ENTRY ? static_cast<long>(info.entry.nr) : -1;
}

bool entering(pid_t child) {
    struct __ptrace_syscall_info info {};
    return ptrace(PTRACE_GET_SYSCALL_INFO, child, sizeof info, &info) > 0 &&
           info.op == PTRACE_SYSCALL_INFO_ENTRY;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: freeze_at N COMMAND...\n");
        return 2;
    }
    const long at = std::strtol(argv[1], nullptr, 10);
    const pid_t child = fork();
    if (child == 0) {
        const int nothing = open("/dev/null", O_RDONLY);
        dup2(nothing, 0);
        // Stopped at the exec, for the options below.
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        execvp(argv[2], argv + 2);
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ptrace(PTRACE_SETOPTIONS, child, nullptr,
           reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
    long counted = 0;
    bool counting = false;
    int pass = 0;  // a signal to hand on to the program
    for (;;) {
        ptrace(PTRACE_SYSCALL, child, nullptr, reinterpret_cast<void*>(static_cast<long>(pass)));
        pass = 0;
        if (waitpid(child, &status, 0) < 0)
            return 1;
        if (WIFEXITED(status) || WIFSIGNALED(status))
            break;
        if (!WIFSTOPPED(status))
            continue;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            pass = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
            continue;
        }
        if (!entering(child))
            continue;
        if (!counting)
            counting = starts_the_count(child);
        if (!counting)
            continue;
        ++counted;
        if (counted == at) {
            std::printf("frozen %ld\n", call_number(child));
            std::fflush(stdout);
            char line[16];
            if (std::fgets(line, sizeof line, stdin) == nullptr)
                break;  // nobody to let it go: it is killed as this ends
        }
    }
    if (at == 0) {
        std::printf("calls %ld\n", counted);
        std::fflush(stdout);
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return 1;
}
