// path_walk under WASI, which has no owners to check and no way to open a
// link itself: the name is opened as it is, the system following its
// links inside the one folder it shows the program.  A look at the name
// first tells a link, which a listing is written through, from a file.

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "file_io.h"
#include "path_walk.h"

namespace romconv {

walk_end walk_to(const char* name, int access, bool make, walked& out) {
    out = walked{};
    struct stat named {};
    if (lstat(name, &named) != 0)
        return errno == ENOENT ? walk_end::absent : walk_end::refused;
    out.through_link = S_ISLNK(named.st_mode);
    walk_end end = walk_end::opened;
    out.file = open(name, access | O_NOCTTY | O_CLOEXEC);
    if (out.file == no_file && errno == ENOENT && make && out.through_link) {
        out.file = open(name, access | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666);
        end = walk_end::made;
    }
    if (out.file == no_file)
        return walk_end::refused;
    if (fstat(out.file, &out.status) != 0) {
        const int error = errno;
        close(out.file);
        out.file = no_file;
        errno = error;
        return walk_end::refused;
    }
    return end;
}

}  // namespace romconv
