#pragma once
// What a process holds, read from Linux's /proc: its open descriptors, its threads and its child
// processes. The end-to-end tests ask it of the server, the process-layer unit tests of
// themselves.

#include <cstddef>
#include <vector>

namespace e2e {

int descriptor_count(int pid);
// Resident memory of `pid` in KiB (VmRSS), and the most it has had (VmHWM).
std::size_t resident_kib(int pid);
std::size_t peak_resident_kib(int pid);
int thread_count(int pid);
// Child processes of `pid` that have ended but were never reaped.
int zombie_children(int pid);
// Child processes of `pid` not yet reaped, whether they still run or not.
std::vector<int> child_pids(int pid);

}  // namespace e2e
