// What the two halves of file_io, one for each system, share.
#pragma once

#include <cstddef>

#include "file_io.h"

namespace romconv {

// What a system finds out about the listing that is there before a run,
// for open_listing to choose how to write the new one.
struct old_listing {
    bool exists = false;      // there is a listing, opened for writing in out.old
    bool own_file = false;    // a file on a disk, its name its only one, not a link's
    bool may_give = false;    // the runner may give a new file its owner and group
    bool has_length = false;  // a file on a disk, which can be cut: no device or pipe
    // Written in place, it might be written through a name that someone
    // else gave it: a file with other names in a folder others may write.
    bool never_in_place = false;
};

// Looks at the listing `name` for a run that reads `input`: refuses it
// where it may not be written (a folder, a read-only file, the input
// itself, a socket, another user's link or pipe in a folder others may
// write, or, in such a folder, a file with other names that a link leads
// to);
// otherwise opens an existing one for writing, in out.old, and takes in
// `found` and `out` what a new file would need of it.  Makes nothing.
listing_refusal look_at_listing(const char* name, int input, old_listing& found, listing& out);

enum class new_file { made, refused, failed };

// Makes the new file in out.file, and says in out.way how: without a name
// where the system can.  `refused` when the folder may not take a new file
// from the runner; `failed` when the system failed making it.
new_file make_new_file(const char* name, listing& out);

// Gets the listing, open in out.old, ready to be written in place, as
// out.file: refuses it where the messages go, and opens it for reading too
// where it may be, so that its old bytes can be put back (then out.way is
// in_place_kept).
listing_refusal ready_in_place(listing& out);

// Cuts the file back to its first `length` bytes.  false on failure (a
// device, say, has no length to cut).
bool truncate_file(int file, std::size_t length);

// The length of a file that has one.  false when it cannot be had.
bool file_length(int file, std::size_t& length);

// Has the file's bytes on the disk.
bool flush_to_disk(int file);

// Puts the file's position back at its start.
bool seek_to_start(int file);

// Writes the whole listing over the old one in place, and closes it: the
// old bytes it covers are kept first, where they can be read, and put back
// if a write fails.  What keep_listing does in place, on either system.
bool write_in_place(listing& out, const char* bytes, std::size_t size);

// Writes all `size` bytes through `write_some`, the system's write (the
// count written, negative on error), however many calls it needs for them,
// and counts in `wrote` those that got out.
template <class system_write>
bool write_whole(system_write write_some, int file, const void* bytes, std::size_t size,
                 std::size_t& wrote) {
    const char* next = static_cast<const char*>(bytes);
    wrote = 0;
    while (wrote < size) {
        const long got = write_some(file, next + wrote, size - wrote);
        // A system that takes nothing and says no error would loop for
        // ever; count it as the failure it is.
        if (got <= 0)
            return false;
        wrote += static_cast<std::size_t>(got);
    }
    return true;
}

// Writes all `size` bytes, counting in `wrote` those that got out.
bool write_counting(int file, const void* bytes, std::size_t size, std::size_t& wrote);

// The name of a new listing beside `name`: `name` ".new-" `number` "-"
// `unique` in hex.  `into` has room for new_name_size characters.
void new_file_name(const char* name, unsigned long number, unsigned long unique, char* into);

}  // namespace romconv
