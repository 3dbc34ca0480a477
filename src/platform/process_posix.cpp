// The POSIX half of the process layer (process.hpp), for Linux: clone, pidfd and close_range are
// Linux's. process_windows.cpp is the other half.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>
// glibc 2.36's <sys/pidfd.h> lacks the C linkage block of the other system headers.
extern "C" {
#include <sys/pidfd.h>
}

#include "ascii.hpp"
#include "platform/log.hpp"
#include "platform/log_file.hpp"
#include "platform/process.hpp"
#include "platform/process_common.hpp"
#include "platform/system_error.hpp"
#include "platform/watchdog.hpp"
#include "task_scope.hpp"

// The code a new child runs before its program shares our memory: sanitizers must not put their
// checks (which keep state in that memory) into it.
#if defined(__clang__) || defined(__GNUC__)
#define VELK_NOT_SANITIZED __attribute__((no_sanitize("address", "undefined")))
#else
#define VELK_NOT_SANITIZED
#endif

namespace platform {

namespace asio = boost::asio;
using detail::exchange_with;

namespace {

Error launch_error(const std::string& program, int error) {
    return Error{"fork/exec " + program + ": " + system_error_text(error)};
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

// How a started program ended, as a log says it.
std::string end_text(int status) {
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "was killed by signal " + std::to_string(WTERMSIG(status)) + " (" +
               signal_name(WTERMSIG(status)) + ")";
    return "ended with wait status " + std::to_string(status);
}

// Whether the "NAME=value" entry `entry` sets a name that one of `entries` sets.
bool names_one_of(std::string_view entry, const std::vector<std::string>& entries) {
    const std::string_view name = entry.substr(0, entry.find('='));
    return std::ranges::any_of(
        entries, [name](const std::string& e) { return std::string_view(e).substr(0, e.find('=')) == name; });
}

// This process's environment with each "NAME=value" of `overrides` in place of what it sets for
// NAME, plus each of `defaults` whose NAME neither sets. Empty when nothing is added or replaced,
// so that `environ` itself can be passed on.
std::vector<char*> environment_with(const std::vector<std::string>& defaults,
                                    const std::vector<std::string>& overrides = {}) {
    std::vector<char*> added;
    for (const std::string& entry : overrides)
        if (entry.find('=') != std::string::npos && entry.front() != '=')
            added.push_back(const_cast<char*>(entry.c_str()));
    for (const std::string& entry : defaults) {
        const size_t equals = entry.find('=');
        if (equals == std::string::npos || equals == 0) continue;
        if (std::getenv(entry.substr(0, equals).c_str()) == nullptr && !names_one_of(entry, overrides))
            added.push_back(const_cast<char*>(entry.c_str()));
    }
    if (added.empty()) return {};
    std::vector<char*> environment;
    for (char** variable = environ; *variable != nullptr; ++variable)
        if (!names_one_of(*variable, overrides)) environment.push_back(*variable);
    environment.insert(environment.end(), added.begin(), added.end());
    environment.push_back(nullptr);
    return environment;
}

enum class Group { own_session, own_group };

// All a new child needs until its program runs, made ready by us: the child itself only makes
// system calls (it shares our memory and runs while our thread waits, so it may take no lock and
// allocate nothing), and gives back what failed in the last two fields.
struct ChildPlan {
    const char* program;
    char* const* argv;
    char* const* envp;
    int input;   // its standard input; /dev/null when -1
    int output;  // its standard output; /dev/null when -1
    int error;   // its standard error; /dev/null when -1
    Group group;
    std::uint64_t memory_bytes;  // its address-space cap; none when 0
    std::uint64_t cpu_seconds;   // its CPU-time cap; none when 0
    pid_t parent;                // this process, which the child must not outlive; 0: it may
    int failure = 0;             // errno of the step that failed: the program never ran
    int cap_failure = 0;         // errno of setting a cap: the program runs without it
};

// The size of the kernel's signal set, which the raw rt_sig* calls want (glibc's sigset_t is larger).
constexpr long kernel_sigset_bytes = (_NSIG - 1) / 8;

// A failed step: its errno goes to our side of the shared memory, and the child ends.
VELK_NOT_SANITIZED int child_failed(ChildPlan& plan) {
    plan.failure = errno;
    return 127;
}

// Sets the child's own `resource` limit, soft and hard, to `value` or the hard limit it has,
// whichever is lower; gives the errno of a failure, else 0.
VELK_NOT_SANITIZED int cap_at(int resource, std::uint64_t value) {
    struct rlimit64 current;  // filled by the call (no memset here, which a sanitizer wraps)
    long result = ::syscall(SYS_prlimit64, 0, resource, nullptr, &current);
    if (result == 0) {
        const rlim64_t cap = value < current.rlim_max ? value : current.rlim_max;
        const struct rlimit64 limit { cap, cap };
        result = ::syscall(SYS_prlimit64, 0, resource, &limit, nullptr);
    }
    return result == 0 ? 0 : errno;
}

// The new child, between clone and exec, on a stack of its own. Raw system calls only (glibc's
// syscall() sets nothing but errno): the sanitizers' wrappers of close, dup2 or sigaction would
// record in our memory what the child did to its own descriptors and handlers.
VELK_NOT_SANITIZED int prepare_and_exec(void* argument) {
    ChildPlan& plan = *static_cast<ChildPlan*>(argument);

    // Every signal at its default: a handler of ours must never run here. Zero is SIG_DFL with no
    // flags and an empty mask in the kernel's sigaction on every architecture.
    static constexpr unsigned long default_action[8] = {};
    for (int signal = 1; signal < _NSIG; ++signal) {
        if (signal != SIGKILL && signal != SIGSTOP)
            ::syscall(SYS_rt_sigaction, signal, default_action, nullptr, kernel_sigset_bytes);
    }

    // Killed when we die, however we die (SIGKILL included). A parent that died before this call
    // sends no signal: the child has another parent already, and ends before it runs anything.
    // (The signal follows the thread that made the child: here always the I/O thread, which
    // lives as long as the process.)
    if (plan.parent != 0) {
        if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) return child_failed(plan);
        if (::syscall(SYS_getppid) != plan.parent) {
            errno = ESRCH;
            return child_failed(plan);
        }
    }

    // Each cap goes no higher than the hard limit it inherited from us (a container's, say).
    if (plan.memory_bytes > 0) {
        if (const int error = cap_at(RLIMIT_AS, plan.memory_bytes); error != 0) plan.cap_failure = error;
    }
    // Soft and hard limit alike: the kernel sends SIGKILL when the hard one is reached.
    if (plan.cpu_seconds > 0) {
        if (const int error = cap_at(RLIMIT_CPU, plan.cpu_seconds); error != 0) plan.cap_failure = error;
    }

    // A group (or session) of its own: killing the group ends the child and all it started.
    if (plan.group == Group::own_session) {
        if (::syscall(SYS_setsid) < 0) return child_failed(plan);
    } else if (::syscall(SYS_setpgid, 0, 0) != 0) {
        return child_failed(plan);
    }

    // Standard input, output and error. Each source is moved above 2 first, so that putting one in
    // place never overwrites another still to come (our own standard streams may be closed, and a
    // pipe of ours then be one of 0 to 2).
    const long null_device = ::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDWR);
    if (null_device < 0) return child_failed(plan);
    long sources[3] = {plan.input >= 0 ? plan.input : null_device,
                       plan.output >= 0 ? plan.output : null_device,
                       plan.error >= 0 ? plan.error : null_device};
    for (long& source : sources) {
        if (source < 3 && (source = ::syscall(SYS_fcntl, source, F_DUPFD, 3)) < 0) return child_failed(plan);
    }
    for (long target = 0; target < 3; ++target) {
        if (::syscall(SYS_dup3, sources[target], target, 0) < 0) return child_failed(plan);
    }
    // Nothing else of ours: the listening socket, other children's pipes. Kernels before 5.9 lack
    // close_range; there every descriptor below the limit is closed one by one.
    if (::syscall(SYS_close_range, 3, ~0U, 0) != 0) {
        struct rlimit64 files;
        const long files_known = ::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &files);
        const rlim64_t end = files_known == 0 && files.rlim_cur < (1u << 20) ? files.rlim_cur : (1u << 20);
        for (rlim64_t fd = 3; fd < end; ++fd) ::syscall(SYS_close, fd);
    }

    // Nothing blocked, whatever we block.
    static constexpr unsigned long no_signals[2] = {};
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, no_signals, nullptr, kernel_sigset_bytes);
    ::syscall(SYS_execve, plan.program, plan.argv, plan.envp);
    return child_failed(plan);
}

// A child without the cap it was given runs all the same; the cause (our own limits, a sandbox's
// rules) does not go away, so it is logged the first time only.
void note_run_without_cap(int error) {
    static std::atomic<bool> noted{false};
    if (noted.exchange(true)) return;
    log_line("child programs run without a memory or CPU-time cap: prlimit: " + system_error_text(error) +
             " (not logged again)");
}

// What a child may use, and whether it dies with us.
struct ChildLimits {
    std::uint64_t memory_bytes = 0;  // its address space; none when 0
    std::uint64_t cpu_seconds = 0;   // its CPU time; none when 0
    bool dies_with_us = false;       // killed when this process ends (PR_SET_PDEATHSIG)
};

// The CPU time a run's limits allow, in seconds; 0 for none.
std::uint64_t cpu_seconds_of(const RunLimits& limits) {
    return limits.cpu_time.count() > 0 ? static_cast<std::uint64_t>(limits.cpu_time.count()) : 0;
}

// Starts `program` with standard output on `output`, standard input on `input` and standard error
// on `error` (each /dev/null when it is -1), no other descriptor of ours, in a session or
// process group of its own, with the `limits` in place before it runs. Signals are unblocked and
// at their default dispositions in the child, whatever this process ignores or blocks. posix_spawn
// cannot set a limit in the child, hence a clone of our own, made as glibc's posix_spawn makes it:
// it shares our memory (nothing is copied) and we wait until it has started the program or failed
// to.
Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& env_defaults, int output, int input, Group group,
                    const ChildLimits& limits = {}, const std::vector<std::string>& env_overrides = {},
                    int error = -1) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> environment = environment_with(env_defaults, env_overrides);
    ChildPlan plan{.program = program.c_str(),
                   .argv = argv.data(),
                   .envp = environment.empty() ? environ : environment.data(),
                   .input = input,
                   .output = output,
                   .error = error,
                   .group = group,
                   .memory_bytes = limits.memory_bytes,
                   .cpu_seconds = limits.cpu_seconds,
                   .parent = limits.dies_with_us ? ::getpid() : 0};

    // The child's stack, used only until its program runs: a few system calls need little.
    constexpr std::size_t stack_size = 64 * 1024;
    void* stack =
        ::mmap(nullptr, stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) return launch_error(program, errno);
    // Every signal blocked (glibc's own among them), so that no handler of ours runs in the child
    // before it has put them all back to their defaults; our mask is restored once it has gone.
    sigset_t all_signals, our_mask;
    std::memset(&all_signals, 0xff, sizeof all_signals);
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all_signals, &our_mask, kernel_sigset_bytes);
    const pid_t pid = ::clone(prepare_and_exec, static_cast<char*>(stack) + stack_size,
                              CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
    const int clone_error = errno;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &our_mask, nullptr, kernel_sigset_bytes);
    ::munmap(stack, stack_size);
    if (pid < 0) return launch_error(program, clone_error);

    if (plan.failure != 0) {
        // It has ended, or is just ending: this wait is as short as glibc's in the same case.
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return launch_error(program, plan.failure);
    }
    if (plan.cap_failure != 0) note_run_without_cap(plan.cap_failure);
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
    const int pidfd = ::pidfd_open(pid, 0);
    if (pidfd >= 0) {
        asio::posix::stream_descriptor watcher(executor, pidfd);
        boost::system::error_code wait_error;
        co_await watcher.async_wait(asio::posix::stream_descriptor::wait_read,
                                    asio::redirect_error(asio::use_awaitable, wait_error));
        if (wait_error == asio::error::operation_aborted) co_return Error{"wait: " + wait_error.message()};
    }
    asio::steady_timer timer(executor);
    std::chrono::milliseconds interval{10};
    for (;;) {
        switch (try_reap(pid, status, error)) {
            case Reap::ended:
                co_return status;
            case Reap::failed:
                co_return Error{"wait: " + system_error_text(error)};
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

// Reaps a detached child when it ends, unless `closing` fires first: then it runs on, and
// whoever reaps orphans reaps it.
asio::awaitable<void> reap_when_ended(pid_t pid, ProgramEnd on_end, Cancellation& closing) {
    using namespace asio::experimental::awaitable_operators;
    const auto ended = co_await (await_exit(pid) || until_fired(closing));
    if (ended.index() != 0 || !on_end) co_return;
    const Result<int>& status = std::get<0>(ended);
    on_end(status.ok() ? end_text(status.value()) : "could not be waited for: " + status.error().message);
}

// A pipe's two ends, closed on the ways out before a child or a stream holds them.
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() = default;
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    ~Pipe() {
        close_read();
        close_write();
    }
    // Error: pipe2's errno.
    int open() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return errno;
        read = ends[0];
        write = ends[1];
        return 0;
    }
    int release_read() { return std::exchange(read, -1); }
    int release_write() { return std::exchange(write, -1); }
    void close_read() {
        if (read >= 0) ::close(std::exchange(read, -1));
    }
    void close_write() {
        if (write >= 0) ::close(std::exchange(write, -1));
    }
};

}  // namespace

asio::awaitable<Result<int>> detail::await_child_exit(int pid) {
    return await_exit(pid);
}

asio::awaitable<RunOutcome> run_and_collect(std::string program, std::vector<std::string> args,
                                            std::vector<std::string> env_defaults, RunLimits limits,
                                            std::optional<std::string> input) {
    const auto executor = co_await asio::this_coro::executor;
    Pipe from_child, to_child;
    if (const int error = from_child.open(); error != 0) co_return RunOutcome{launch_error(program, error)};
    if (input) {
        if (const int error = to_child.open(); error != 0) co_return RunOutcome{launch_error(program, error)};
    }
    const ChildLimits child_limits{limits.memory_bytes, cpu_seconds_of(limits), true};
    Result<pid_t> child =
        spawn(program, args, env_defaults, from_child.write, to_child.read, Group::own_group, child_limits);
    // The child holds the only other ends now.
    from_child.close_write();
    to_child.close_read();
    if (!child.ok()) co_return RunOutcome{child.error()};
    // The child leads a process group of its own: killing the group ends all it started.
    Watchdog watchdog(
        executor, [pid = child.value()] { ::kill(-pid, SIGKILL); }, deadline_of(limits), limits.cancel);

    std::string output;
    boost::system::error_code read_error;
    {
        asio::posix::stream_descriptor pipe(executor, from_child.release_read());
        std::optional<asio::posix::stream_descriptor> writer;
        if (input) writer.emplace(executor, to_child.release_write());
        read_error = co_await exchange_with(pipe, output, writer ? &*writer : nullptr, input);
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

Status start_detached(const asio::any_io_executor& executor, TaskScope& tasks, const std::string& program,
                      const std::vector<std::string>& args, ProgramEnd on_end,
                      const std::vector<std::string>& env_overrides, const LogFile* output) {
    // It outlives us by design (a model service that others use too): no limit, no death signal.
    // Its standard output and error both go to `output`, a descriptor of its own to write on to
    // after we have gone.
    const int output_fd = output != nullptr && output->is_open() ? output->native() : -1;
    Result<pid_t> child =
        spawn(program, args, {}, output_fd, -1, Group::own_session, {}, env_overrides, output_fd);
    if (!child.ok()) return child.error();
    tasks.spawn(executor, reap_when_ended(child.value(), std::move(on_end), tasks.closing()),
                "reaping a started program");
    return Status{};
}

// The child, our ends of its pipes, and what became of it. Shared with the operations under way
// and the background reaper, so that it outlives the PipedChild that dropped it while they run.
struct PipedChild::State {
    State(const asio::any_io_executor& executor, TaskScope& tasks, pid_t pid, int input, int output)
        : executor(executor), tasks(tasks), pid(pid), input(executor, input), output(executor, output) {}

    asio::any_io_executor executor;
    TaskScope& tasks;  // where it is reaped once dropped
    pid_t pid;
    asio::posix::stream_descriptor input;   // the child's standard input: we write
    asio::posix::stream_descriptor output;  // its standard output: we read
    std::optional<Status> exit;             // once reaped (its process id may then be reused)
    bool waiting = false;                   // a wait() is under way and reaps it
    bool dropped = false;                   // its PipedChild has gone
};

namespace {

// Awaits the end of the child of `state` and reaps it, keeping its exit.
asio::awaitable<Status> reap_piped(std::shared_ptr<PipedChild::State> state) {
    state->waiting = true;
    Result<int> status = co_await await_exit(state->pid);
    state->waiting = false;
    if (!status.ok()) co_return status.error();
    state->exit = exit_outcome(status.value());
    co_return *state->exit;
}

asio::awaitable<void> reap_dropped(std::shared_ptr<PipedChild::State> state) {
    static_cast<void>(co_await reap_piped(std::move(state)));  // nobody is left to learn its end
}

// (It was killed: it ends soon, and the service's stop waits for that.)
void reap_in_background(std::shared_ptr<PipedChild::State> state) {
    const asio::any_io_executor executor = state->executor;
    TaskScope& tasks = state->tasks;
    tasks.spawn(executor, reap_dropped(std::move(state)), "reaping a piped program");
}

}  // namespace

PipedChild::PipedChild(std::shared_ptr<State> state) : state_(std::move(state)) {}

PipedChild::PipedChild(PipedChild&& other) noexcept : state_(std::move(other.state_)) {}

PipedChild& PipedChild::operator=(PipedChild&& other) noexcept {
    if (this != &other) {
        PipedChild dropped(std::move(*this));
        state_ = std::move(other.state_);
    }
    return *this;
}

PipedChild::~PipedChild() {
    if (!state_) return;
    kill();
    boost::system::error_code ignored;
    state_->input.close(ignored);
    state_->output.close(ignored);
    state_->dropped = true;
    // Killed, but most likely not dead yet: reaped once it is (by the wait() under way, if any).
    if (!state_->exit && !state_->waiting) reap_in_background(std::move(state_));
}

asio::awaitable<Status> PipedChild::write(std::string_view bytes) {
    const std::shared_ptr<State> state = state_;
    if (!state) co_return Error{"write: no child"};
    boost::system::error_code error;
    co_await asio::async_write(state->input, asio::buffer(bytes.data(), bytes.size()),
                               asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return Error{"write: " + ascii::lower_first(error.message())};
    co_return Status{};
}

asio::awaitable<Result<std::size_t>> PipedChild::read_some(std::span<char> room) {
    const std::shared_ptr<State> state = state_;
    if (!state) co_return Error{"read: no child"};
    boost::system::error_code error;
    const std::size_t got = co_await state->output.async_read_some(
        asio::buffer(room.data(), room.size()), asio::redirect_error(asio::use_awaitable, error));
    if (error == asio::error::eof) co_return std::size_t{0};
    if (error) co_return Error{"read: " + ascii::lower_first(error.message())};
    co_return got;
}

void PipedChild::close_input() {
    if (!state_) return;
    boost::system::error_code ignored;
    state_->input.close(ignored);
}

void PipedChild::kill() {
    if (state_ && !state_->exit) ::kill(-state_->pid, SIGKILL);
}

asio::awaitable<Status> PipedChild::wait() {
    const std::shared_ptr<State> state = state_;
    if (!state) co_return Error{"wait: no child"};
    if (state->exit) co_return *state->exit;
    if (state->waiting) co_return Error{"wait: already under way"};
    Status outcome = co_await reap_piped(state);
    // A wait given up (cancelled) after the PipedChild went: nobody else would reap the child.
    if (!state->exit && state->dropped) reap_in_background(state);
    co_return outcome;
}

Result<PipedChild> start_piped(const asio::any_io_executor& executor, TaskScope& tasks,
                               const std::string& program, const std::vector<std::string>& args,
                               const std::vector<std::string>& env_defaults, std::uint64_t memory_bytes) {
    Pipe to_child, from_child;
    if (const int error = to_child.open(); error != 0) return launch_error(program, error);
    if (const int error = from_child.open(); error != 0) return launch_error(program, error);
    const ChildLimits limits{.memory_bytes = memory_bytes, .dies_with_us = true};
    Result<pid_t> child =
        spawn(program, args, env_defaults, from_child.write, to_child.read, Group::own_group, limits);
    from_child.close_write();
    to_child.close_read();
    if (!child.ok()) return child.error();
    return PipedChild(std::make_shared<PipedChild::State>(
        executor, tasks, child.value(), to_child.release_write(), from_child.release_read()));
}

}  // namespace platform
