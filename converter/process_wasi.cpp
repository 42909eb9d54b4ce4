// What file_io needs of a process under WASI, which has no signals, no
// users, no process numbers, no files without a name and no extended
// attributes: a failed write is an error code like any other, an interrupt
// ends the program from outside, and a new file gets what the system gives
// it.

#include <cerrno>

#include <fcntl.h>

#include "file_io.h"
#include "file_io_process.h"

namespace romconv {

// Every run is number 0: the random part of the new file's name tells
// runs apart.
unsigned long process_number() {
    return 0;
}

void hold_interrupts() {}

void let_interrupts_go() {}

void remember_new_file(const char* /*name*/) {}

void forget_new_file() {}

int make_nameless_file(unsigned /*mode*/) {
    errno = EOPNOTSUPP;
    return no_file;
}

bool name_nameless_file(int /*file*/, const char* /*name*/) {
    errno = EOPNOTSUPP;
    return false;
}

// WASI has no /proc: the name is opened again, which nobody else can make
// stand for another file, WASI having no other users.
int reopen_to_read_too(int /*file*/, const char* name) {
    return open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
}

bool may_give(long /*owner*/, long /*group*/) {
    return true;
}

bool give_usual_mode(int /*file*/) {
    return true;
}

bool give_what_the_old_had(int /*file*/, int /*old*/, unsigned long /*mode*/, long /*owner*/,
                           long /*group*/) {
    return true;
}

// WASI has no flush of a folder: the name goes to the disk as the system
// under it has it go.
int open_current_folder() {
    return folder_read_refused;
}

// WASI has no way to flush every disk: the runtime flushes as it does.
void flush_served_disks(int /*file*/) {}

bool others_may_write_folder(int /*folder*/) {
    return false;
}

bool flush_folder(int /*folder*/) {
    return true;
}

// The runtime gives the program its three streams, and the folder it
// shows the next number: no file opened takes a stream's.
int past_standard_streams(int file) {
    return file;
}

void set_up_signals() {}

}  // namespace romconv
