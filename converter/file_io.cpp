// What file_io does the same on every system.

#include <algorithm>
#include <charconv>

#include "file_io.h"
#include "file_io_system.h"

namespace romconv {

namespace {

// The old bytes of a listing written in place, kept until the new ones are
// all there: all of them, where the old listing is no longer than this, so
// that the new words, the cut and one flush come together and the old
// listing can be put back whole; past it, those the new ones cover.
constexpr std::size_t kept_whole_max = 65536;
char kept[kept_whole_max];

// Reads exactly `size` bytes from where the file stands.
bool read_exactly(int file, char* into, std::size_t size) {
    while (size > 0) {
        const long got = read_some(file, into, size);
        if (got <= 0)
            return false;
        into += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

// Where the last whole line of the first `wrote` bytes ends.
std::size_t whole_lines(const char* bytes, std::size_t wrote) {
    while (wrote > 0 && bytes[wrote - 1] != '\n')
        --wrote;
    return wrote;
}

// After a failed write, cut or flush in place: the old bytes back over the
// `wrote` new ones (all of them, where all were kept: the cut may have
// taken the tail), the old length, and a flush; or, where the old bytes
// could not be kept, the listing cut back to the whole records that got
// out, so that it holds no record in part.
void put_back(const listing& out, const char* bytes, std::size_t wrote, std::size_t kept_length,
              std::size_t old_length) {
    if (wrote == 0)
        return;  // nothing of the old listing was covered
    if (out.way != writing::in_place_kept) {
        truncate_file(out.file, whole_lines(bytes, wrote));
        return;
    }
    if (seek_to_start(out.file)) {
        std::size_t rewrote = 0;
        const std::size_t back =
            kept_length == old_length ? old_length : std::min(wrote, kept_length);
        write_counting(out.file, kept, back, rewrote);
    }
    if (wrote > old_length)
        truncate_file(out.file, old_length);
    flush_to_disk(out.file);
}

}  // namespace

// Where the whole old listing is kept, the new words and the cut reach the
// disk in the one flush after them: a power cut before it leaves the old
// listing, one after it the new, and a failed flush can still put the old
// one back.  A longer one, of which only the bytes the new ones cover are
// kept, is flushed before the cut as well: until the cut, its old bytes past
// the new ones are still there to be put back after a failure.
bool write_in_place(listing& out, const char* bytes, std::size_t size) {
    const bool cut = out.way != writing::into_stream;
    std::size_t old_length = 0;
    std::size_t kept_length = 0;
    bool done = !cut || file_length(out.file, old_length);
    const bool whole = out.way == writing::in_place_kept && old_length <= sizeof kept;
    if (done && out.way == writing::in_place_kept) {
        kept_length = whole ? old_length : std::min(old_length, size);
        done = read_exactly(out.file, kept, kept_length) && seek_to_start(out.file);
    }
    if (done) {
        std::size_t wrote = 0;
        const bool shorter = size < old_length;
        bool past_the_cut = false;
        done = write_counting(out.file, bytes, size, wrote);
        if (done && cut && !whole)
            done = flush_to_disk(out.file);
        if (done && cut && shorter)
            past_the_cut = done = truncate_file(out.file, size);
        if (done && cut && (whole || shorter))
            done = flush_to_disk(out.file);
        if (!done)
            out.error = last_error();  // before the put-back's calls
        // Past the cut of a listing not kept whole, nothing is left to put
        // back: a failed flush is said, as a failed close is.
        if (!done && cut && (whole || !past_the_cut))
            put_back(out, bytes, wrote, kept_length, old_length);
    }
    if (!done && out.error == 0)
        out.error = last_error();
    const bool closed = close_file(out.file);
    if (done && !closed)
        out.error = last_error();
    out.file = no_file;
    return done && closed;
}

namespace {

// The one place where the way of writing the listing is chosen, for every
// system, from what the system found of the old listing: a new file put in
// its place wherever the name stands for a file of its own that the
// runner can give a new file's all it has; the listing written in place
// where it cannot, or where the folder takes no new file from the runner.
listing_refusal choose_and_open(const char* name, int input, listing& out) {
    old_listing found;
    const listing_refusal refusal = look_at_listing(name, input, found, out);
    if (refusal != listing_refusal::none)
        return refusal;
    if (!found.exists || (found.own_file && found.may_give)) {
        out.replacing = found.exists;
        const new_file made = make_new_file(name, out);
        if (made == new_file::made)
            return listing_refusal::none;
        out.replacing = false;
        if (!found.exists)
            return listing_refusal::cannot_open;
        if (made == new_file::failed) {
            close_file(out.old);
            out.old = no_file;
            return listing_refusal::cannot_write;
        }
        // No new file may be made here: the listing is written in place.
    }
    if (found.never_in_place) {
        close_file(out.old);
        out.old = no_file;
        out.error = error_names_not_yours;
        return listing_refusal::cannot_open;
    }
    out.way = found.has_length ? writing::in_place_write_only : writing::into_stream;
    return ready_in_place(out);
}

}  // namespace

// Where the system's part gave no reason of the program's own, the system's
// error stands: nothing that runs after a failure, on the way out, changes
// it unless it fails itself.
listing_refusal open_listing(const char* name, int input, listing& out) {
    out = listing{};
    out.name = name;
    const listing_refusal refusal = choose_and_open(name, input, out);
    if (refusal != listing_refusal::none && out.error == 0)
        out.error = last_error();
    return refusal;
}

void new_file_name(const char* name, unsigned long number, unsigned long unique, char* into) {
    char* end = into + new_name_size - 1;
    char* at = into;
    for (const char* from = name; *from != '\0' && at < end; ++from)
        *at++ = *from;
    for (const char* from = ".new-"; *from != '\0' && at < end; ++from)
        *at++ = *from;
    at = std::to_chars(at, end, number).ptr;
    if (at < end)
        *at++ = '-';
    at = std::to_chars(at, end, unique, 16).ptr;
    *at = '\0';
}

}  // namespace romconv
