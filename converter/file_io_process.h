// What the POSIX half of file_io needs of the process it runs in: signals,
// users and process numbers, which a POSIX system has and WASI has not.
// process_posix.cpp and process_wasi.cpp hold the two.
#pragma once

namespace romconv {

// A number that no other run going on at the same time has, where the
// system numbers its processes.
unsigned long process_number();

// Holds back the interrupts (Ctrl-C, a request to end) until they are let
// go again, so that none comes between making the new listing and naming
// it for remember_new_file.
void hold_interrupts();
void let_interrupts_go();

// Has an interrupt remove the new listing `name`, which must stay as it is
// while it is remembered, before the program ends of the interrupt;
// forget_new_file when the file is gone or has become the listing.
void remember_new_file(const char* name);
void forget_new_file();

// Gives the new listing `file` what the old one had: its permission bits
// and, where the run may give them, its owner and group.  What the file
// system refuses stays as the run made it: the listing is what matters.
void copy_owner_and_mode(int file, unsigned long mode, long owner, long group);

}  // namespace romconv
