// What the POSIX half of file_io needs of the process it runs in and of the
// system under it: signals, users, process numbers, files without a name
// and extended attributes, which Linux has and WASI has not.
// process_posix.cpp and process_wasi.cpp hold the two.
#pragma once

namespace romconv {

// A number that no other run going on at the same time has, where the
// system numbers its processes.
unsigned long process_number();

// Holds back the interrupts (Ctrl-C, a request to end) until they are let
// go again, so that none comes between giving the new listing a name and
// naming it for remember_new_file, nor between renaming it and forgetting it.
void hold_interrupts();
void let_interrupts_go();

// Has an interrupt remove the new listing `name`, which must stay as it is
// while it is remembered, before the program ends of the interrupt;
// forget_new_file when the file is gone or has become the listing.
void remember_new_file(const char* name);
void forget_new_file();

// Makes a file with no name in the current folder, for writing, with the
// permission bits `mode` (less the umask).  no_file, errno set, where that
// fails; EOPNOTSUPP where the system or the file system has no such files.
int make_nameless_file(unsigned mode);

// Gives the nameless `file` the name `name`, which no file may have.
// false, errno set, on failure (EEXIST when the name is taken).
bool name_nameless_file(int file, const char* name);

// Gives a new listing, made for its owner alone, the permission bits that
// any new file gets: 0666 less the umask.  false when they cannot be set.
bool give_usual_mode(int file);

// Gives the new listing `file` what the old one, `old`, had: its group,
// and its owner where the run may give it one (as root); its ACL and user
// extended attributes; then its permission bits `mode` (after the owner,
// whose change clears set-user-ID).  false when any of them cannot be
// given.
bool give_what_the_old_had(int file, int old, unsigned long mode, long owner, long group);

}  // namespace romconv
