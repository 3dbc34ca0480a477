#include "platform/process.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#ifndef _WIN32
#include <boost/asio/posix/stream_descriptor.hpp>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
// glibc 2.36's <sys/pidfd.h> lacks the C linkage block of the other system headers.
extern "C" {
#include <sys/pidfd.h>
}
#endif
#endif

namespace platform {

namespace asio = boost::asio;

std::string exit_status_text(unsigned long code) {
    // POSIX exit codes stay below 256, so only Windows codes ever reach the hexadecimal form.
    if (code < 65536) return "exit status " + std::to_string(code);
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%lx", code);
    return std::string("exit status ") + hex;
}

#ifdef _WIN32

// Not yet ported: CreateProcessW with a quoted command line, the null device as standard input
// and error through an explicit inherited-handle list, an overlapped named pipe read through
// asio::windows::stream_handle, and the exit awaited through asio::windows::object_handle.

asio::awaitable<Result<std::string>> run_and_collect(std::string, std::vector<std::string>,
                                                     std::vector<std::string>) {
    co_return Error{"not supported on this platform yet"};
}

Status start_detached(const asio::any_io_executor&, const std::string&,
                      const std::vector<std::string>&) {
    return Error{"not supported on this platform yet"};
}

#else

namespace {

// The system's text for an errno value, starting with a lower-case letter.
std::string errno_text(int error) {
    std::string text = std::generic_category().message(error);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

Error launch_error(const std::string& program, int error) {
    return Error{"fork/exec " + program + ": " + errno_text(error)};
}

std::string signal_name(int signal) {
    switch (signal) {
        case SIGHUP: return "hangup";
        case SIGINT: return "interrupt";
        case SIGQUIT: return "quit";
        case SIGILL: return "illegal instruction";
        case SIGTRAP: return "trace/breakpoint trap";
        case SIGABRT: return "aborted";
        case SIGBUS: return "bus error";
        case SIGFPE: return "floating point exception";
        case SIGKILL: return "killed";
        case SIGUSR1: return "user defined signal 1";
        case SIGSEGV: return "segmentation fault";
        case SIGUSR2: return "user defined signal 2";
        case SIGPIPE: return "broken pipe";
        case SIGALRM: return "alarm clock";
        case SIGTERM: return "terminated";
        case SIGXCPU: return "CPU time limit exceeded";
        case SIGXFSZ: return "file size limit exceeded";
        case SIGVTALRM: return "virtual timer expired";
        case SIGPROF: return "profiling timer expired";
        case SIGSYS: return "bad system call";
        default: return "signal " + std::to_string(signal);
    }
}

// The outcome of a wait status: nothing for exit code 0.
Status exit_outcome(int status) {
    if (WIFEXITED(status)) {
        const int code = WEXITSTATUS(status);
        if (code == 0) return std::nullopt;
        return Error{exit_status_text(static_cast<unsigned long>(code))};
    }
    if (WIFSIGNALED(status)) return Error{"signal: " + signal_name(WTERMSIG(status))};
    return Error{"wait status " + std::to_string(status)};
}

// This process's environment plus each "NAME=value" of `defaults` whose NAME it does not set.
// Empty when nothing is added, so that `environ` itself can be passed on.
std::vector<char*> environment_with(const std::vector<std::string>& defaults) {
    std::vector<char*> added;
    for (const std::string& entry : defaults) {
        const size_t equals = entry.find('=');
        if (equals == std::string::npos || equals == 0) continue;
        if (std::getenv(entry.substr(0, equals).c_str()) == nullptr) {
            added.push_back(const_cast<char*>(entry.c_str()));
        }
    }
    if (added.empty()) return {};
    std::vector<char*> environment;
    for (char** variable = environ; *variable != nullptr; ++variable) environment.push_back(*variable);
    environment.insert(environment.end(), added.begin(), added.end());
    environment.push_back(nullptr);
    return environment;
}

// Starts `program` with standard input and error on /dev/null, standard output on `output` (or
// /dev/null when it is -1) and no other descriptor of ours. Signals are unblocked and at their
// default dispositions in the child, whatever this process ignores or blocks.
Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& env_defaults, int output, bool new_session) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> environment = environment_with(env_defaults);

    int failure = 0;
    const auto check = [&failure](int result) {
        if (failure == 0) failure = result;
    };
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    check(posix_spawn_file_actions_init(&actions));
    check(posix_spawnattr_init(&attributes));
    if (failure != 0) return launch_error(program, failure);

    // The pipe goes to 1 first, so that the opens cannot overwrite it.
    if (output >= 0) {
        check(posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO));
    } else {
        check(posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0));
    }
    check(posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0));
    check(posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0));
    check(posix_spawn_file_actions_addclosefrom_np(&actions, 3));

    sigset_t no_signals;
    sigemptyset(&no_signals);
    sigset_t catchable;
    sigfillset(&catchable);
    sigdelset(&catchable, SIGKILL);
    sigdelset(&catchable, SIGSTOP);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (new_session) flags |= POSIX_SPAWN_SETSID;
    check(posix_spawnattr_setsigmask(&attributes, &no_signals));
    check(posix_spawnattr_setsigdefault(&attributes, &catchable));
    check(posix_spawnattr_setflags(&attributes, flags));

    pid_t pid = 0;
    if (failure == 0) {
        failure = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(),
                              environment.empty() ? environ : environment.data());
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (failure != 0) return launch_error(program, failure);
    return pid;
}

enum class Reap { ended, running, failed };

// Reaps `pid` if it has ended, without blocking.
Reap try_reap(pid_t pid, int& status, int& error) {
    for (;;) {
        const pid_t result = ::waitpid(pid, &status, WNOHANG);
        if (result == pid) return Reap::ended;
        if (result == 0) return Reap::running;
        if (errno != EINTR) {
            error = errno;
            return Reap::failed;
        }
    }
}

// Awaits the end of the child `pid` and reaps it; gives its wait status. The exit is learnt
// from a pidfd watched by the I/O context. Where no pidfd can be had (a kernel without
// pidfd_open, or no descriptor left) the child is polled with a timer instead, at intervals that
// grow from 10 ms to 1 s.
asio::awaitable<Result<int>> await_exit(pid_t pid) {
    const auto executor = co_await asio::this_coro::executor;
    int status = 0;
    int error = 0;
#ifdef __linux__
    const int pidfd = ::pidfd_open(pid, 0);
    if (pidfd >= 0) {
        asio::posix::stream_descriptor watcher(executor, pidfd);
        boost::system::error_code wait_error;
        co_await watcher.async_wait(asio::posix::stream_descriptor::wait_read,
                                    asio::redirect_error(asio::use_awaitable, wait_error));
        if (wait_error == asio::error::operation_aborted) co_return Error{"wait: " + wait_error.message()};
    }
#endif
    asio::steady_timer timer(executor);
    std::chrono::milliseconds interval{10};
    for (;;) {
        switch (try_reap(pid, status, error)) {
            case Reap::ended: co_return status;
            case Reap::failed: co_return Error{"wait: " + errno_text(error)};
            case Reap::running: break;
        }
        timer.expires_after(interval);
        boost::system::error_code wait_error;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, wait_error));
        if (wait_error == asio::error::operation_aborted) co_return Error{"wait: " + wait_error.message()};
        interval = std::min(interval * 2, std::chrono::milliseconds{1000});
    }
}

asio::awaitable<void> reap_when_ended(pid_t pid) { co_await await_exit(pid); }

}  // namespace

asio::awaitable<Result<std::string>> run_and_collect(std::string program,
                                                     std::vector<std::string> args,
                                                     std::vector<std::string> env_defaults) {
    const auto executor = co_await asio::this_coro::executor;
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) co_return launch_error(program, errno);
    Result<pid_t> child = spawn(program, args, env_defaults, pipe_ends[1], false);
    ::close(pipe_ends[1]);
    if (!child) {
        ::close(pipe_ends[0]);
        co_return child.error();
    }

    // Read to the end. A pipe holds 64 KiB, so each read is offered that much room.
    constexpr size_t chunk = 64 * 1024;
    std::string output;
    boost::system::error_code read_error;
    {
        asio::posix::stream_descriptor pipe(executor, pipe_ends[0]);
        for (;;) {
            const size_t used = output.size();
            output.resize(used + chunk);
            const size_t got = co_await pipe.async_read_some(
                asio::buffer(output.data() + used, chunk),
                asio::redirect_error(asio::use_awaitable, read_error));
            output.resize(used + got);
            if (read_error) break;
        }
    }

    Result<int> status = co_await await_exit(child.value());
    if (!status) co_return status.error();
    if (Status failed = exit_outcome(status.value())) co_return *failed;
    if (read_error != asio::error::eof && read_error != asio::error::broken_pipe) {
        co_return Error{"read: " + read_error.message()};
    }
    co_return output;
}

Status start_detached(const asio::any_io_executor& executor, const std::string& program,
                      const std::vector<std::string>& args) {
    Result<pid_t> child = spawn(program, args, {}, -1, true);
    if (!child) return child.error();
    asio::co_spawn(executor, reap_when_ended(child.value()), asio::detached);
    return std::nullopt;
}

#endif

}  // namespace platform
