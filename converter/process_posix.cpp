// What file_io needs of a POSIX process: its signals, its user and its
// number.

#include <csignal>

#include <sys/stat.h>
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

// The owner before the permission bits, since a change of owner clears the
// set-user-ID bit.  Only root may give a file away.
void copy_owner_and_mode(int file, unsigned long mode, long owner, long group) {
    if (geteuid() == 0 && fchown(file, static_cast<uid_t>(owner), static_cast<gid_t>(group)) != 0) {
        // kept as the run made it
    }
    if (fchmod(file, static_cast<mode_t>(mode)) != 0) {
        // kept as the run made it
    }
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
