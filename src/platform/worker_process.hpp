#pragma once
// What the OCR worker program asks of its own process: a reply stream that nothing else writes
// to, whole reads of its input, its memory figures, and the floating-point traps of Tesseract's
// own command line.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "error.hpp"

namespace platform {

// Keeps standard output for replies alone: replies go to what standard output was at the call,
// and standard output itself (descriptor 1, and the C streams on it) then goes to standard
// error, so that nothing a library prints can fall between two replies. Call once, first.
Status keep_standard_output_for_replies();

// Reads `size` bytes of standard input into `data`, or fewer only where the input ends: returns
// the count read. Error: the system's text of a failed read.
Result<std::size_t> read_input(char* data, std::size_t size);

// Writes all of `data` to the reply stream (keep_standard_output_for_replies()).
Status write_reply(std::string_view data);

// This process's resident memory: the highest since start (or since reset_peak_memory()) and
// the present. Zero where the system does not tell.
struct MemoryUse {
    std::uint64_t peak_bytes = 0;
    std::uint64_t resident_bytes = 0;
};
MemoryUse memory_use();

// Starts the peak of memory_use() afresh from the present resident size (Linux: clear_refs).
// Where the system cannot, the peak stays that of the whole life of the process.
void reset_peak_memory();

// Whether input is ready to read within `within`: waits at most that long (true also at the end
// of input, and where the system cannot tell).
bool input_within(std::chrono::milliseconds within);

// Whether standard input has been closed at its other end (POSIX: a pipe whose writers have all
// gone, which poll reports as POLLHUP), without reading anything. False where the system cannot
// tell.
bool input_closed();

// Caps this process's CPU time at what it has used so far and `more` (none when zero): past it,
// the process is killed (SIGKILL, no core dump). Only the soft limit is set, so that each call can
// set it afresh. No cap where the system has none (Windows).
void cap_cpu_time_from_now(std::chrono::seconds more);

// Gives memory the allocator holds free back to the system (glibc: malloc_trim), so that an
// idle worker's resident size falls back after a large image.
void release_free_memory();

// Raises a signal on a floating-point division by zero, overflow or invalid operation, as
// Tesseract's command line on Debian does: where it fails, a worker fails too.
void trap_floating_point_errors();

}  // namespace platform
