#pragma once
// Starting child processes without a shell. POSIX: posix_spawn with every descriptor of ours
// above 2 closed in the child, exit watched through a pidfd on the I/O context (never a blocking
// wait). Windows: CreateProcessW with a command line quoted by the C runtime's rules (programs
// only: look_path() never gives a batch file, whose command line cmd.exe would read by other
// rules), no console window, only the child's own standard handles inherited (an explicit handle
// list), output read from an overlapped named pipe and the exit awaited on the process handle,
// both through the I/O context.

#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "error.hpp"

namespace platform {

// Runs `program` (argument zero) with `args`, standard input empty, standard error discarded, and
// the environment and working directory of this process, plus each of `env_defaults`
// ("NAME=value") whose NAME this process's environment does not set. Awaits the exit while
// collecting standard output whole.
// Errors: the platform's launch failure text (e.g. "fork/exec /x: no such file or directory";
// Windows: "fork/exec C:\x.exe: " and the system's message, lower-case first, no full stop),
// exit_status_text() of a non-zero exit code, or on POSIX "signal: NAME" for a child ended by a
// signal (e.g. "signal: killed", "signal: terminated").
boost::asio::awaitable<Result<std::string>> run_and_collect(std::string program,
                                                            std::vector<std::string> args,
                                                            std::vector<std::string> env_defaults = {});

// Starts `program` with `args` on its own: a session of its own (Windows: a process group of its
// own, without a console window, and outside this process's job where the job lets it leave),
// standard streams on the null device, nothing of ours inherited, this process's environment and
// working directory. Nobody waits for it; on POSIX it is still reaped in the background on
// `executor` when it ends, so no zombie remains (the reaper is work on `executor`: run() does not
// return before the child ends). Windows keeps no handle of it.
// Error: the platform's launch failure text.
Status start_detached(const boost::asio::any_io_executor& executor, const std::string& program,
                      const std::vector<std::string>& args);

// The text of an exit code: "exit status N", N in decimal below 65536 and otherwise "0x" and
// lower-case hexadecimal (only Windows codes get that high).
std::string exit_status_text(unsigned long code);

}  // namespace platform
