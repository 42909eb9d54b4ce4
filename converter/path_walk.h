// Opening a file by its name in the current folder so that nobody else
// decides which file that is, for both of the run's files.
//
// The system is never left to follow a symbolic link: each one on the way
// is opened itself, checked where it stands, and read through its own
// descriptor, so that what is checked is what is followed, whatever
// stands under its name a moment later; so is each folder a link leads
// through.  The file at the end is opened without following anything, and
// without waiting on a pipe or a device until it has been checked.
//
// The check, at every step: in a folder that others may write (group- or
// world-writable, sticky or not), a link, a folder, a pipe or a device is
// taken only when it is the runner's own or the folder owner's, as the
// kernel's protected_symlinks and protected_fifos have it for links and
// pipes in sticky folders; in any other folder, anything.  A file at the
// end is anyone's: the system's permissions decide.
//
// path_walk_posix.cpp walks so; path_walk_wasi.cpp, for WASI, which has
// no owners and no way to open a link itself, opens the name as it is.
#pragma once

#include <sys/stat.h>

namespace romconv {

// The most links a walk follows, as the kernel's own bound (ELOOP).
inline constexpr int links_followed_max = 40;

// Whether a folder of this status is one that others than its owner may
// write (group- or world-writable), where the rule above holds.
inline bool others_may_write(const struct stat& folder) {
    return (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// Whether two statuses are of one file: the same device and inode.
inline bool same_file_status(const struct stat& one, const struct stat& other) {
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

enum class walk_end {
    opened,   // the file at the end is open
    made,     // a link led to no file: one was made there (0666 less the umask)
    absent,   // nothing has the name itself
    changed,  // what stood on the way changed between two looks: look again
    refused,  // errno says why, or `error` one of file_io's own reasons
};

// What walk_to found at the end of the name.  Its folder is looked at only
// where the caller may need to know whether others may write it: at the
// end of a link, for what is not a plain file, or for a file with other
// names.
struct walked {
    int file = -1;               // open with the access asked for
    struct stat status {};       // the file's, from its own descriptor
    bool through_link = false;   // a link was followed to it
    bool shared_folder = false;  // its folder may be written by others
    int error = 0;               // a reason of the program's own, or 0
};

// Opens `name` for `access` (O_RDONLY or O_WRONLY), link by link as above.
// With `make`, a link that leads to no file makes that file, as a writer
// through the link would; the name itself is never made.  A pipe opened
// for reading waits for its writer, one opened for writing for its reader,
// once it is checked, as a plain open would.
walk_end walk_to(const char* name, int access, bool make, walked& out);

}  // namespace romconv
