// The POSIX half of the process layer (process.hpp); process_windows.cpp is the other.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>
#ifdef __linux__
// glibc 2.36's <sys/pidfd.h> lacks the C linkage block of the other system headers.
extern "C" {
#include <sys/pidfd.h>
}
#endif

#include "ascii.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/process_common.hpp"
#include "task.hpp"

namespace platform {

namespace asio = boost::asio;
using detail::exchange_with;
using detail::Watchdog;

namespace {

// The system's text for an errno value, starting with a lower-case letter.
std::string errno_text(int error) {
    return ascii::lower_first(std::generic_category().message(error));
}

Error launch_error(const std::string& program, int error) {
    return Error{"fork/exec " + program + ": " + errno_text(error)};
}

std::string signal_name(int signal) {
    switch (signal) {
        case SIGHUP:
            return "hangup";
        case SIGINT:
            return "interrupt";
        case SIGQUIT:
            return "quit";
        case SIGILL:
            return "illegal instruction";
        case SIGTRAP:
            return "trace/breakpoint trap";
        case SIGABRT:
            return "aborted";
        case SIGBUS:
            return "bus error";
        case SIGFPE:
            return "floating point exception";
        case SIGKILL:
            return "killed";
        case SIGUSR1:
            return "user defined signal 1";
        case SIGSEGV:
            return "segmentation fault";
        case SIGUSR2:
            return "user defined signal 2";
        case SIGPIPE:
            return "broken pipe";
        case SIGALRM:
            return "alarm clock";
        case SIGTERM:
            return "terminated";
        case SIGXCPU:
            return "CPU time limit exceeded";
        case SIGXFSZ:
            return "file size limit exceeded";
        case SIGVTALRM:
            return "virtual timer expired";
        case SIGPROF:
            return "profiling timer expired";
        case SIGSYS:
            return "bad system call";
        default:
            return "signal " + std::to_string(signal);
    }
}

// The outcome of a wait status: nothing for exit code 0.
Status exit_outcome(int status) {
    if (WIFEXITED(status)) {
        const int code = WEXITSTATUS(status);
        if (code == 0) return Status{};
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

// Starts `program` with standard error on /dev/null, standard output on `output` and standard
// input on `input` (each /dev/null when it is -1), and no other descriptor of ours. Signals are
// unblocked and at their default dispositions in the child, whatever this process ignores or
// blocks.
enum class Group { own_session, own_group };

Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& env_defaults, int output, int input, Group group) {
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

    // The pipes go to 1 and 0 first, so that the opens cannot overwrite them.
    if (output >= 0) {
        check(posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO));
    } else {
        check(posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0));
    }
    if (input >= 0) {
        check(posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO));
    } else {
        check(posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0));
    }
    check(posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0));
    check(posix_spawn_file_actions_addclosefrom_np(&actions, 3));

    sigset_t no_signals;
    sigemptyset(&no_signals);
    sigset_t catchable;
    sigfillset(&catchable);
    sigdelset(&catchable, SIGKILL);
    sigdelset(&catchable, SIGSTOP);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    // A group (or session) of its own: killing the group ends the child and all it started.
    flags |= group == Group::own_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
    check(posix_spawnattr_setpgroup(&attributes, 0));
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
            case Reap::ended:
                co_return status;
            case Reap::failed:
                co_return Error{"wait: " + errno_text(error)};
            case Reap::running:
                break;
        }
        timer.expires_after(interval);
        boost::system::error_code wait_error;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, wait_error));
        if (wait_error == asio::error::operation_aborted) co_return Error{"wait: " + wait_error.message()};
        interval = std::min(interval * 2, std::chrono::milliseconds{1000});
    }
}

asio::awaitable<void> reap_when_ended(pid_t pid, std::function<void()> on_end) {
    co_await await_exit(pid);
    if (on_end) on_end();
}

}  // namespace

#ifdef __linux__
namespace {

// Caps the address space of the just-started child `pid` (it has only begun to run its program,
// which has loaded nothing large yet). The cap cannot go above the hard limit it inherited from us
// (a container's, say); where it cannot be set at all, that is logged once.
void cap_address_space(pid_t pid, std::uint64_t bytes) {
    rlimit current{};
    if (::prlimit(pid, RLIMIT_AS, nullptr, &current) == 0) {
        const rlim_t cap = std::min<rlim_t>(bytes, current.rlim_max);
        const rlimit memory{cap, cap};
        if (::prlimit(pid, RLIMIT_AS, &memory, nullptr) == 0) return;
    }
    static bool noted = false;
    if (std::exchange(noted, true)) return;
    log_line("child programs run without a memory cap: prlimit: " + errno_text(errno) +
             " (not logged again)");
}

}  // namespace
#endif

asio::awaitable<RunOutcome> run_and_collect(std::string program, std::vector<std::string> args,
                                            std::vector<std::string> env_defaults, RunLimits limits,
                                            std::optional<std::string> input) {
    const auto executor = co_await asio::this_coro::executor;
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) co_return RunOutcome{launch_error(program, errno)};
    int input_ends[2] = {-1, -1};
    if (input && ::pipe2(input_ends, O_CLOEXEC) != 0) {
        const int error = errno;
        ::close(pipe_ends[0]);
        ::close(pipe_ends[1]);
        co_return RunOutcome{launch_error(program, error)};
    }
    Result<pid_t> child = spawn(program, args, env_defaults, pipe_ends[1], input_ends[0], Group::own_group);
    ::close(pipe_ends[1]);
    if (input) ::close(input_ends[0]);
    if (!child.ok()) {
        ::close(pipe_ends[0]);
        if (input) ::close(input_ends[1]);
        co_return RunOutcome{child.error()};
    }
#ifdef __linux__
    if (limits.memory_bytes > 0) cap_address_space(child.value(), limits.memory_bytes);
#endif
    // The child leads a process group of its own: killing the group ends all it started.
    Watchdog watchdog(
        executor, [pid = child.value()] { ::kill(-pid, SIGKILL); }, limits);

    std::string output;
    boost::system::error_code read_error;
    {
        asio::posix::stream_descriptor pipe(executor, pipe_ends[0]);
        std::optional<asio::posix::stream_descriptor> to_child;
        if (input) to_child.emplace(executor, input_ends[1]);
        read_error = co_await exchange_with(pipe, output, to_child ? &*to_child : nullptr, input);
    }

    Result<int> status = co_await await_exit(child.value());
    watchdog.ended();
    const RunEnd end = watchdog.end();
    if (!status.ok()) co_return RunOutcome{status.error(), end};
    if (Status outcome = exit_outcome(status.value()); !outcome.ok())
        co_return RunOutcome{outcome.error(), end};
    if (read_error != asio::error::eof && read_error != asio::error::broken_pipe) {
        co_return RunOutcome{Error{"read: " + read_error.message()}, end};
    }
    co_return RunOutcome{std::move(output), end};
}

Status start_detached(const asio::any_io_executor& executor, const std::string& program,
                      const std::vector<std::string>& args, std::function<void()> on_end) {
    Result<pid_t> child = spawn(program, args, {}, -1, -1, Group::own_session);
    if (!child.ok()) return child.error();
    asio::co_spawn(executor, reap_when_ended(child.value(), std::move(on_end)),
                   log_failure("reaping a started program"));
    return Status{};
}

}  // namespace platform
