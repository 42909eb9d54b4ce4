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

// Whether the runner may give a new file the owner `owner` and the group
// `group`: root may give any; anyone else a file of their own, in a group
// they belong to.
bool may_give(long owner, long group);

// `file`, the first file the run opens, moved to a number past the
// standard streams where it took the number of a closed one, which then
// gets the null device, as does any other closed one; no_file, errno set,
// where it cannot be moved.
int past_standard_streams(int file);

// Opens `file`, open for writing under the name `name`, again for reading
// and writing, through the descriptor itself where the system can (never
// through whatever else the name stands for by then): no_file where that
// cannot be done.
int reopen_to_read_too(int file, const char* name);

// Gives a new listing, made for its owner alone, the permission bits that
// any new file gets: 0666 less the umask.  false when they cannot be set;
// a file system that keeps no permission bits (FAT, say) is no failure.
bool give_usual_mode(int file);

// Gives the new listing `file` what the old one, `old`, had: its group,
// and its owner where the run may give it one (as root); its ACL and user
// extended attributes; then its permission bits `mode` (after the owner,
// whose change clears set-user-ID).  What the file system cannot keep is
// left out, and with it any bit that would give more than the old listing
// gave (a group's bits without the group); false when anything else fails.
bool give_what_the_old_had(int file, int old, unsigned long mode, long owner, long group);

// The current folder, opened so that the new listing's name in it can be
// flushed to the disk once it is there: no_file, errno set, where it
// cannot be; folder_read_refused where the runner may not read it, and
// its entries go to the disk by the system's flush of every disk instead.
inline constexpr int folder_read_refused = -2;
int open_current_folder();

// Whether others than its owner may write `folder`, the current folder as
// open_current_folder opened it: group- or world-writable.  A folder that
// cannot be looked at may be such a folder, and is taken for one.
bool others_may_write_folder(int folder);

// Where `file` is on a file system that a program serves (FUSE), has every
// disk flushed after it is: such a program may answer a flush without
// having its own disk flush what it wrote there.  The run's files are all
// on one file system, looked at once.
void flush_served_disks(int file);

// Has the folder's entries on the disk, and closes it.  false when the
// flush failed.
bool flush_folder(int folder);

}  // namespace romconv
