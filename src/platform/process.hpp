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
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "cancellation.hpp"
#include "error.hpp"

class TaskScope;

namespace platform {

class LogFile;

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
//
// A run's child never outlives this process, however it ends (SIGKILL included). POSIX (Linux):
// the child gets SIGKILL when we die (PR_SET_PDEATHSIG, set before its program runs, and a child
// whose parent died before that ends at once), and with `cpu_time` its CPU time is capped
// (RLIMIT_CPU, soft and hard alike, within our hard limit as the memory cap is: SIGKILL when it
// is used up; "signal: killed", with `end` exited). Windows: the job's handle, which no child
// inherits, is closed when we die, and the job then ends all in it
// (JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE); there is no CPU cap.
struct RunLimits {
    std::chrono::milliseconds timeout{0};  // none when zero
    std::uint64_t memory_bytes = 0;        // none when zero
    Cancellation* cancel = nullptr;        // none when null
    std::chrono::seconds cpu_time{0};      // none when zero (POSIX only)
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

// How a started program ended, as a log says it: "exited with status 3", "was killed by signal 9
// (killed)" (POSIX), "exited with status 0xc0000005" (Windows, exit_status_text()'s numbers), or
// "could not be waited for: " and why when its end can no longer be learnt (POSIX).
using ProgramEnd = std::function<void(const std::string& how)>;

// Starts `program` with `args` on its own, free to outlive this process (no death signal, no CPU
// cap): a session of its own (Windows: a process group of its own, without a console window, and
// outside this process's job where the job lets it leave), standard input on the null device,
// standard output and error both on `output` when it is given and open (the program gets a
// descriptor or handle of its own to it, and writes on to it after we have gone), else on the null
// device, nothing else of ours inherited, this process's environment (with each "NAME=value" of
// `env_overrides` in place of what it sets for NAME) and working directory. Nobody waits for it
// but a task of `tasks` on `executor`, which on POSIX reaps it when it ends, so no zombie remains,
// and calls `on_end` with how it ended (if given; on POSIX also when waiting for it failed and
// its end can no longer be learnt). That task ends its wait when `tasks` closes: the program runs
// on after the service stops, and `on_end` is not called then. Windows keeps a handle of it only
// when `on_end` is given, to learn its end.
// Error: the platform's launch failure text (`on_end` is not called).
Status start_detached(const boost::asio::any_io_executor& executor, TaskScope& tasks,
                      const std::string& program, const std::vector<std::string>& args,
                      ProgramEnd on_end = {}, const std::vector<std::string>& env_overrides = {},
                      const LogFile* output = nullptr);

// A child that keeps running while this process talks to it: it reads what we write to its
// standard input and answers on its standard output. POSIX only (Linux); see start_piped().
//
// One write() and one read_some() may be under way at a time, side by side (a child may answer
// before it has read everything). A read can be cancelled through the awaiting coroutine (e.g.
// raced against a timer with Asio's awaitable operators) without losing what the child writes; a
// cancelled write may have written part of its bytes. Dropping the object kills the child and all
// it started (the operations under way on it end with an error) and reaps it, in the background on
// the executor where it has not ended yet: no zombie remains.
class PipedChild {
public:
    struct State;  // the platform's own

    explicit PipedChild(std::shared_ptr<State> state);
    PipedChild(PipedChild&& other) noexcept;
    PipedChild& operator=(PipedChild&& other) noexcept;  // drops the child held before
    PipedChild(const PipedChild&) = delete;
    PipedChild& operator=(const PipedChild&) = delete;
    ~PipedChild();

    // Writes all of `bytes` (kept alive by the caller until the write ends) to the child's standard
    // input. Error: "write: " and the reason, e.g. "write: broken pipe" once the child has gone
    // (POSIX: SIGPIPE must be ignored, as for run_and_collect()).
    boost::asio::awaitable<Status> write(std::string_view bytes);
    // Reads what the child has written so far into `room` (waiting for at least one byte); gives the
    // number of bytes, 0 when the child (and all it started) has closed its standard output, as it
    // does when it ends. Error: "read: " and the reason.
    boost::asio::awaitable<Result<std::size_t>> read_some(std::span<char> room);
    // Closes the child's standard input: it reads the end of it (a write under way fails).
    void close_input();
    // Kills the child and all it started (SIGKILL to its process group), unless it was reaped.
    void kill();
    // Awaits the child's end and reaps it; tells its exit as run_and_collect() does: nothing for exit
    // code 0, else exit_status_text() or "signal: NAME". Asked again, gives the same.
    boost::asio::awaitable<Status> wait();

private:
    std::shared_ptr<State> state_;
};

// Starts `program` with `args` as a PipedChild: a process group of its own, standard input and
// output pipes of ours, standard error on the null device, nothing else of ours inherited, this
// process's environment (plus `env_defaults`, as for run_and_collect()) and working directory, and
// its address space capped at `memory_bytes` (none when zero) as for run_and_collect(). Like a
// run's child it gets SIGKILL when this process dies. Its pipes and exit are watched on `executor`;
// once dropped, it is reaped by a task of `tasks`.
// Errors: the platform's launch failure text, as for run_and_collect(); on Windows always "not
// available on this platform".
Result<PipedChild> start_piped(const boost::asio::any_io_executor& executor, TaskScope& tasks,
                               const std::string& program, const std::vector<std::string>& args,
                               const std::vector<std::string>& env_defaults = {},
                               std::uint64_t memory_bytes = 0);

// The text of an exit code: "exit status N", N in decimal below 65536 and otherwise "0x" and
// lower-case hexadecimal (only Windows codes get that high).
std::string exit_status_text(unsigned long code);

}  // namespace platform
