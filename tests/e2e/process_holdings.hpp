#pragma once
// What a process holds, read from Linux's /proc: its open descriptors, its threads and its child
// processes; and who holds a listening port. The end-to-end tests ask it of the server, the
// process-layer unit tests of themselves.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace e2e {

int descriptor_count(int pid);
// The bytes `pid` has read so far, from files and pipes alike (rchar of /proc/PID/io).
std::uint64_t bytes_read(int pid);
// Resident memory of `pid` in KiB (VmRSS), and the most it has had (VmHWM).
std::size_t resident_kib(int pid);
std::size_t peak_resident_kib(int pid);
int thread_count(int pid);
// Child processes of `pid` that have ended but were never reaped.
int zombie_children(int pid);
// Child processes of `pid` not yet reaped, whether they still run or not.
std::vector<int> child_pids(int pid);
// The same without the service's image file readers (children named velk-image-read, or running
// its own program still): the programs it runs (Tesseract, OCR workers, a launched model service).
std::vector<int> program_pids(int pid);

// Every process there is.
std::vector<int> process_ids();
// The working directory of `pid` (empty once it has ended).
std::string working_directory(int pid);

// The sockets (their inode numbers) that listen on TCP `port`, IPv4 or IPv6, in this process's
// network namespace (/proc/net/tcp and tcp6).
std::vector<unsigned long> listening_sockets(int port);
// The connections (in any state) whose local end is TCP `port`, in the same namespace.
std::vector<unsigned long> connection_sockets(int port);
// Whether `pid` holds a connection whose local end is TCP `port` (one it has not closed yet).
bool holds_connection(int pid, int port);
// The sockets `pid` holds open (its descriptors that name "socket:[INODE]").
std::vector<unsigned long> socket_inodes(int pid);
// The processes that hold the socket `inode` open.
std::vector<int> socket_holders(unsigned long inode);
// The running processes whose environment holds `entry` ("NAME=value") exactly; a process that
// has ended (a zombie) has no environment left and is not among them.
std::vector<int> processes_with_environment(const std::string& entry);
// The command line of `pid`, its arguments joined by blanks ("" once it has ended).
std::string command_line(int pid);
// Who holds the TCP listeners on `port`, for a message: "pid 12 (python3 -m http.server), ...",
// or "an unknown process" when no process here holds them (another user's, say).
std::string listener_owners(int port);

}  // namespace e2e
