#pragma once
// Starting child processes without a shell (process_posix.cpp, process_windows.cpp; what both
// share: process.cpp, process_common.hpp). POSIX (Linux): a child of our own making (clone with
// CLONE_VM | CLONE_VFORK) that, before it runs the program, caps its memory, resets every signal,
// enters a process group or session of its own, puts its standard streams in place and closes
// every other descriptor; its exit is watched through a pidfd on the I/O context (never a blocking
// wait). Windows: CreateProcessW with a command line quoted by the C runtime's rules (programs
// only: look_path() never gives a batch file, whose command line cmd.exe would read by other
// rules), no console window, only the child's own standard handles inherited (an explicit handle
// list), output read from an overlapped named pipe and the exit awaited on the process handle,
// both through the I/O context. Standard input, when given, goes the same ways: a pipe (Windows:
// an overlapped named pipe) written by the I/O context while the output is read.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "cancellation.hpp"
#include "error.hpp"

namespace platform {

// Runs `program` (argument zero) with `args`, standard error discarded, and the environment and
// working directory of this process, plus each of `env_defaults` ("NAME=value") whose NAME this
// process's environment does not set. Awaits the exit while collecting standard output whole.
// Standard input is the null device, or with `input` a pipe that is given those bytes and then
// closed. They are written while the output is read, so a child that writes before it has read
// everything never waits on us, nor we on it. A child that stops reading (or ends) early is no
// failure of ours: the rest is dropped, and its exit tells how it went. (POSIX: writing to a
// pipe nobody reads raises SIGPIPE, which the process must ignore: platform::ignore_broken_pipe.)
// Errors: the platform's launch failure text (e.g. "fork/exec /x: no such file or directory";
// Windows: "fork/exec C:\x.exe: " and the system's message, lower-case first, no full stop),
// exit_status_text() of a non-zero exit code, or on POSIX "signal: NAME" for a child ended by a
// signal (e.g. "signal: killed", "signal: terminated").
//
// With limits, the child and everything it starts are killed when the time-out passes or
// `cancel` fires (the outcome's `end` then tells which), and its memory is capped: POSIX: its
// address space (RLIMIT_AS, set before the program runs, no higher than the hard limit this
// process has; where it cannot be set the child runs without, logged once), the kill going to its
// process group; Windows: the committed memory of each of its processes
// (JOB_OBJECT_LIMIT_PROCESS_MEMORY), all of them in a job of the run's own, which the child enters
// before it runs and which ends whatever is still in it when the run ends, the kill included.
// Where this process's own job admits no job inside it, a Windows run goes without one: no cap,
// and a kill ends the child alone (logged once).
struct RunLimits {
    std::chrono::milliseconds timeout{0};  // none when zero
    std::uint64_t memory_bytes = 0;        // none when zero
    Cancellation* cancel = nullptr;        // none when null
};
enum class RunEnd { exited, timed_out, cancelled };

// How a run went: the output collected, or what went wrong; and whether the run was ended by its
// time-out or its cancellation (the output then holds the child's death, e.g. "signal: killed").
struct RunOutcome {
    Result<std::string> output;
    RunEnd end = RunEnd::exited;
};

boost::asio::awaitable<RunOutcome> run_and_collect(std::string program, std::vector<std::string> args,
                                                   std::vector<std::string> env_defaults = {},
                                                   RunLimits limits = {},
                                                   std::optional<std::string> input = {});

// Starts `program` with `args` on its own: a session of its own (Windows: a process group of its
// own, without a console window, and outside this process's job where the job lets it leave),
// standard streams on the null device, nothing of ours inherited, this process's environment and
// working directory. Nobody waits for it; on POSIX it is still reaped in the background on
// `executor` when it ends, so no zombie remains (the reaper is work on `executor`: run() does not
// return before the child ends), and `on_end`, if given, is then called on `executor` (also when
// waiting for it failed and its end can no longer be learnt). Windows keeps no handle of it and
// never calls `on_end`.
// Error: the platform's launch failure text (`on_end` is not called).
Status start_detached(const boost::asio::any_io_executor& executor, const std::string& program,
                      const std::vector<std::string>& args, std::function<void()> on_end = {});

// The text of an exit code: "exit status N", N in decimal below 65536 and otherwise "0x" and
// lower-case hexadecimal (only Windows codes get that high).
std::string exit_status_text(unsigned long code);

}  // namespace platform
