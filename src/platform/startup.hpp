#pragma once
// What the process sets up for itself before it serves.

#include <string>
#include <vector>

namespace platform {

// The command-line arguments in UTF-8, the program path first. POSIX: `argv` as it is. Windows:
// the process's UTF-16 command line split by the system's rules (`argv` holds them in the ANSI
// code page, which cannot carry every name).
std::vector<std::string> arguments(int argc, char** argv);

// Standard output and error carry exactly the bytes written to them through the C library: on
// Windows its text mode would otherwise write each line feed as a carriage return and a line feed.
// Nothing to do on POSIX.
void use_binary_standard_streams();

// Raises this process's soft limit of open descriptors to its hard limit (POSIX), so that many
// connections and runs fit. Nothing to do on Windows.
void raise_descriptor_limit();

// Writes to a connection or pipe whose reader has gone must fail with an error, not end the
// process (POSIX SIGPIPE). Nothing to do on Windows.
void ignore_broken_pipe();

// The allocator keeps what a large request frees for the next one (glibc): blocks up to 24 MiB
// (a 20 MB body, its decoded image) come from the heap, and up to 64 MiB of free heap top stays
// mapped; larger blocks are mapped for themselves and given back when freed. Left to glibc's moving
// thresholds, a 20 MB image query (its body, then its image, 45 MB of heap at the peak) gave its
// heap back after every request and faulted it in afresh for the next: 200-250 ms against 28 ms.
// Nothing to do elsewhere.
void keep_freed_memory_for_reuse();

// Gives the memory the allocator keeps free back to the system (glibc: the free pages of every
// arena, the heap top beyond the thresholds above included), for when the service has gone quiet
// after a large request. Nothing to do elsewhere.
void give_back_free_memory();

}  // namespace platform
