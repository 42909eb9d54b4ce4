// What file_io.cpp needs of the system's half of file_io, and the two share.
#pragma once

#include <cstddef>

namespace romconv {

// One call of the system's write: the count written, negative on error.
long write_some(int file, const void* bytes, std::size_t size);

// The name of the new listing beside `name`: `name` ".new-" `number`, then
// "-" `attempt` unless it is the first.  `into` has room for 64 characters.
void new_file_name(const char* name, unsigned long number, int attempt, char* into);

}  // namespace romconv
