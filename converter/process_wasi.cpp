// What file_io needs of a process under WASI, which has no signals, no
// users and no process numbers: a failed write is an error code like any
// other, an interrupt ends the program from outside, and a new file gets
// what the system gives it.

#include "file_io.h"
#include "file_io_process.h"

namespace romconv {

// Every run is number 0: a second run at the same time finds the name
// taken and tries the next.
unsigned long process_number() {
    return 0;
}

void hold_interrupts() {}

void let_interrupts_go() {}

void remember_new_file(const char* /*name*/) {}

void forget_new_file() {}

void copy_owner_and_mode(int /*file*/, unsigned long /*mode*/, long /*owner*/, long /*group*/) {}

void set_up_signals() {}

}  // namespace romconv
