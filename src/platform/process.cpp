#include "platform/process.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "ascii.hpp"
#include "task.hpp"

#ifdef _WIN32
#include <boost/asio/windows/object_handle.hpp>
#include <boost/asio/windows/stream_handle.hpp>

#include <windows.h>
#include <atomic>
#include <cstdint>
#include <cwchar>

#include "platform/environment.hpp"
#include "platform/log.hpp"
#include "platform/wide.hpp"
#else
#include <boost/asio/posix/stream_descriptor.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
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

namespace {

// Reads `from` to its end, appending to `out`; gives the error that ended the reading (end of file,
// or "broken pipe" where a pipe's closed writing end reads so).
template <class Stream>
asio::awaitable<boost::system::error_code> read_to_end(Stream& from, std::string& out) {
    // A pipe holds 64 KiB, so each read is offered that much room.
    constexpr size_t chunk = 64 * 1024;
    boost::system::error_code error;
    while (!error) {
        const size_t used = out.size();
        out.resize(used + chunk);
        const size_t got = co_await from.async_read_some(asio::buffer(out.data() + used, chunk),
                                                         asio::redirect_error(asio::use_awaitable, error));
        out.resize(used + got);
    }
    co_return error;
}

// Writes `bytes` to `to` and closes it, so that the reader sees the end. A failed write (the
// reader has gone) only ends the writing early.
template <class Stream>
asio::awaitable<void> write_and_close(Stream& to, const std::string& bytes) {
    boost::system::error_code ignored;
    co_await asio::async_write(to, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ignored));
    to.close(ignored);
}

// Both at once: the child may fill its output pipe before it reads all of its input.
template <class Output, class Input>
asio::awaitable<boost::system::error_code> exchange_with(Output& from, std::string& out, Input* to,
                                                         const std::optional<std::string>& input) {
    using namespace asio::experimental::awaitable_operators;
    if (to == nullptr || !input) co_return co_await read_to_end(from, out);
    co_return co_await (write_and_close(*to, *input) && read_to_end(from, out));
}

// Ends a running child with `kill` when its time is up or its caller has gone; forgets it all once
// the child has ended (on POSIX: been reaped, after which its process id may be reused).
class Watchdog {
public:
    Watchdog(const asio::any_io_executor& executor, std::function<void()> kill, const RunLimits& limits)
        : state_(std::make_shared<State>(executor, std::move(kill))) {
        if (limits.timeout.count() > 0) {
            state_->timer.expires_after(limits.timeout);
            state_->timer.async_wait([state = state_](boost::system::error_code ec) {
                if (!ec) state->kill(RunEnd::timed_out);
            });
        }
        cancel_ = when_cancelled(limits.cancel, [state = state_] { state->kill(RunEnd::cancelled); });
    }
    ~Watchdog() { ended(); }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    void ended() {
        state_->live = false;
        state_->timer.cancel();
        cancel_.reset();
    }
    RunEnd end() const { return state_->end; }

private:
    struct State {
        State(const asio::any_io_executor& executor, std::function<void()> kill_child)
            : timer(executor), kill_child(std::move(kill_child)) {}
        void kill(RunEnd why) {
            if (!live || end != RunEnd::exited) return;
            end = why;
            kill_child();
        }
        asio::steady_timer timer;
        std::function<void()> kill_child;
        bool live = true;
        RunEnd end = RunEnd::exited;
    };
    std::shared_ptr<State> state_;
    Cancellation::Registration cancel_;
};

}  // namespace

#ifdef _WIN32

namespace {

// Owns one handle; closes it when it goes.
struct OwnedHandle {
    HANDLE handle = nullptr;

    OwnedHandle() = default;
    explicit OwnedHandle(HANDLE h) : handle(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    OwnedHandle(OwnedHandle&& other) noexcept : handle(other.release()) {}
    OwnedHandle& operator=(OwnedHandle&& other) noexcept {
        if (this != &other) {
            reset();
            handle = other.release();
        }
        return *this;
    }
    ~OwnedHandle() { reset(); }

    HANDLE release() {
        HANDLE h = handle;
        handle = nullptr;
        return h;
    }
    void reset() {
        if (handle != nullptr) CloseHandle(handle);
        handle = nullptr;
    }
};

// The system's text for an error code: trimmed, without its final full stop and starting with a
// lower-case letter ("The system cannot find the file specified." -> "the system cannot find the
// file specified").
std::string system_error_text(DWORD error) {
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (length > 0 && buffer != nullptr) text = to_utf8(std::wstring_view(buffer, length));
    if (buffer != nullptr) LocalFree(buffer);
    while (!text.empty() &&
           (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
        text.pop_back();
    }
    if (text.empty()) return "error " + std::to_string(error);
    return ascii::lower_first(std::move(text));
}

Error launch_error(const std::string& program, DWORD error) {
    return Error{"fork/exec " + program + ": " + system_error_text(error)};
}

// Appends `arg` to a command line so that the C runtime's parser (and CommandLineToArgvW) reads
// it back unchanged: as it is when it has no blank, tab, line break or quote and is not empty;
// otherwise in double quotes, with each quote escaped by a backslash and the backslashes before a
// quote (or before the closing quote) doubled.
void append_quoted(std::wstring& line, const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

std::wstring command_line(const std::string& program, const std::vector<std::string>& args) {
    std::wstring line;
    append_quoted(line, to_wide(program));
    for (const std::string& arg : args) {
        line += L' ';
        append_quoted(line, to_wide(arg));
    }
    return line;
}

// This process's environment block plus each "NAME=value" of `defaults` whose NAME it does not
// set, in UTF-16. Empty when nothing is added, so that the child simply inherits ours.
std::wstring environment_with(const std::vector<std::string>& defaults) {
    std::vector<std::wstring> added;
    for (const std::string& entry : defaults) {
        const size_t equals = entry.find('=');
        if (equals == std::string::npos || equals == 0) continue;
        if (!has_env(entry.substr(0, equals).c_str())) added.push_back(to_wide(entry));
    }
    if (added.empty()) return {};
    std::wstring block;
    if (wchar_t* current = GetEnvironmentStringsW()) {
        // NAME=value entries, each ended by a null, and one more null at the end.
        const wchar_t* end = current;
        while (*end != L'\0') end += std::wcslen(end) + 1;
        block.assign(current, static_cast<size_t>(end - current));
        FreeEnvironmentStringsW(current);
    }
    for (const std::wstring& entry : added) block.append(entry).push_back(L'\0');
    block.push_back(L'\0');
    return block;
}

// The null device, for reading and writing, inheritable (but inherited only where listed). Empty
// on failure, with the reason in GetLastError().
OwnedHandle open_null_device() {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return OwnedHandle(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &inheritable, OPEN_EXISTING, 0, nullptr));
}

struct Pipe {
    OwnedHandle ours;    // overlapped, not inheritable
    OwnedHandle theirs;  // the child's standard output or input: inheritable
};
enum class Flow { from_child, to_child };

// A one-way named pipe whose end of ours can be read or written asynchronously. (An anonymous
// pipe cannot: it does not support overlapped I/O.)
Result<Pipe> make_pipe(Flow flow) {
    static std::atomic<unsigned long> serial{0};
    const std::wstring name = L"\\\\.\\pipe\\velk-backend-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(serial.fetch_add(1));
    constexpr DWORD buffer_size = 64 * 1024;
    const DWORD direction = flow == Flow::from_child ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND;
    Pipe pipe;
    pipe.ours = OwnedHandle(
        CreateNamedPipeW(name.c_str(), direction | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                         PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                         buffer_size, buffer_size, 0, nullptr));
    if (pipe.ours.handle == nullptr) return Error{system_error_text(GetLastError())};
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const DWORD access = flow == Flow::from_child ? GENERIC_WRITE : GENERIC_READ;
    pipe.theirs = OwnedHandle(CreateFileW(name.c_str(), access, 0, &inheritable, OPEN_EXISTING, 0, nullptr));
    if (pipe.theirs.handle == nullptr) return Error{system_error_text(GetLastError())};
    return pipe;
}

// A started child: its process, and its first thread (to resume it when it was started
// suspended).
struct Started {
    OwnedHandle process;
    OwnedHandle thread;
};

// Starts `program` with standard error on the null device, standard output on `output` and
// standard input on `input` (each the null device too when it is null). Only those handles are
// inherited: the list given to CreateProcessW keeps every other inheritable handle of ours
// (sockets included) out. When CreateProcessW itself fails, its error code goes to
// `create_error` as well.
Result<Started> spawn(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& env_defaults, HANDLE output, DWORD flags,
                      HANDLE input = nullptr, DWORD* create_error = nullptr) {
    const OwnedHandle null_device = open_null_device();
    if (null_device.handle == nullptr) return launch_error(program, GetLastError());
    const HANDLE null_handle = null_device.handle;
    if (output == nullptr) output = null_handle;
    if (input == nullptr) input = null_handle;

    HANDLE inherited[3] = {null_handle};
    DWORD inherited_count = 1;
    if (output != null_handle) inherited[inherited_count++] = output;
    if (input != null_handle) inherited[inherited_count++] = input;
    SIZE_T attributes_size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attributes_size);
    std::vector<char> attributes_storage(attributes_size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes_storage.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &attributes_size)) {
        return launch_error(program, GetLastError());
    }
    if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   inherited_count * sizeof(HANDLE), nullptr, nullptr)) {
        const DWORD error = GetLastError();
        DeleteProcThreadAttributeList(attributes);
        return launch_error(program, error);
    }

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input;
    startup.StartupInfo.hStdOutput = output;
    startup.StartupInfo.hStdError = null_handle;
    startup.lpAttributeList = attributes;

    const std::wstring application = to_wide(program);
    std::wstring line = command_line(program, args);  // CreateProcessW may write to it
    std::wstring environment = environment_with(env_defaults);
    flags |= EXTENDED_STARTUPINFO_PRESENT;
    if (!environment.empty()) flags |= CREATE_UNICODE_ENVIRONMENT;

    PROCESS_INFORMATION process{};
    const BOOL created = CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                                        environment.empty() ? nullptr : environment.data(), nullptr,
                                        &startup.StartupInfo, &process);
    const DWORD error = GetLastError();
    DeleteProcThreadAttributeList(attributes);
    if (!created) {
        if (create_error != nullptr) *create_error = error;
        return launch_error(program, error);
    }
    return Started{OwnedHandle(process.hProcess), OwnedHandle(process.hThread)};
}

// Puts the child `process`, started suspended, into a job of its own, which everything it starts
// enters too (the job lets nothing leave it). Killing the job ends them all, and so does closing
// its handle (JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE): nothing a run started outlives it. An unhandled
// exception ends a process at once, without an error dialog that would wait for a user. With
// `memory_bytes`, each process's committed memory is capped at that (JOB_OBJECT_LIMIT_PROCESS_MEMORY).
// Error: the call that failed and the system's text.
Result<OwnedHandle> enter_own_job(HANDLE process, std::uint64_t memory_bytes) {
    OwnedHandle job(CreateJobObjectW(nullptr, nullptr));
    if (job.handle == nullptr) return Error{"CreateJobObject: " + system_error_text(GetLastError())};
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
    if (memory_bytes > 0) {
        limits.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_PROCESS_MEMORY;
        limits.ProcessMemoryLimit = static_cast<SIZE_T>(memory_bytes);
    }
    if (!SetInformationJobObject(job.handle, JobObjectExtendedLimitInformation, &limits, sizeof limits))
        return Error{"SetInformationJobObject: " + system_error_text(GetLastError())};
    // Refused where this process runs in a job that admits no job inside it (as on Windows 7).
    if (!AssignProcessToJobObject(job.handle, process))
        return Error{"AssignProcessToJobObject: " + system_error_text(GetLastError())};
    return job;
}

// A run without a job of its own still runs: without the memory cap, and a kill ends the program
// alone. Logged the first time only: the cause (this process's own job) does not go away.
void note_run_without_job(const Error& why) {
    static std::atomic<bool> noted{false};
    if (noted.exchange(true)) return;
    log_line(
        "child programs run without a job of their own (no memory cap; a kill ends the program "
        "alone): " +
        why.message + " (not logged again)");
}

}  // namespace

asio::awaitable<Result<std::string>> run_and_collect(std::string program, std::vector<std::string> args,
                                                     std::vector<std::string> env_defaults, RunLimits limits,
                                                     RunEnd* ended, std::optional<std::string> input) {
    const auto executor = co_await asio::this_coro::executor;
    if (ended) *ended = RunEnd::exited;
    Result<Pipe> pipe_ends = make_pipe(Flow::from_child);
    if (!pipe_ends.ok()) co_return prefixed("fork/exec " + program + ": ", pipe_ends.error());
    Result<Pipe> input_ends = Pipe{};
    if (input) input_ends = make_pipe(Flow::to_child);
    if (!input_ends.ok()) co_return prefixed("fork/exec " + program + ": ", input_ends.error());
    // No console window: a service that runs without a console would otherwise open one per run.
    // Suspended: it enters its job before it runs.
    Result<Started> child = spawn(program, args, env_defaults, pipe_ends.value().theirs.handle,
                                  CREATE_NO_WINDOW | CREATE_SUSPENDED, input_ends.value().theirs.handle);
    // The child holds the only other ends now.
    pipe_ends.value().theirs.reset();
    input_ends.value().theirs.reset();
    if (!child.ok()) co_return child.error();
    // Closed when the run ends, on every way out: whatever the child started and left running ends
    // with it.
    Result<OwnedHandle> job = enter_own_job(child.value().process.handle, limits.memory_bytes);
    if (!job.ok()) note_run_without_job(job.error());
    if (ResumeThread(child.value().thread.handle) == static_cast<DWORD>(-1)) {
        const DWORD error = GetLastError();
        TerminateProcess(child.value().process.handle, 1);
        co_return launch_error(program, error);
    }
    child.value().thread.reset();

    boost::system::error_code assign_error;
    asio::windows::object_handle process(executor);
    process.assign(child.value().process.handle, assign_error);
    if (!assign_error) child.value().process.release();
    const HANDLE process_handle = assign_error ? child.value().process.handle : process.native_handle();
    // The job ends the child and all it started; without one, the child alone can be ended.
    const HANDLE job_handle = job.ok() ? job.value().handle : nullptr;
    Watchdog watchdog(
        executor,
        [process_handle, job_handle] {
            if (job_handle == nullptr || !TerminateJobObject(job_handle, 1))
                TerminateProcess(process_handle, 1);
        },
        limits);

    // Read to the end: the pipe reports a closed writing end as "broken pipe", some systems as
    // end of file.
    std::string output;
    boost::system::error_code read_error;
    {
        asio::windows::stream_handle pipe(executor);
        pipe.assign(pipe_ends.value().ours.handle, read_error);
        if (!read_error) pipe_ends.value().ours.release();
        std::optional<asio::windows::stream_handle> to_child;
        if (input && !read_error) {
            to_child.emplace(executor);
            to_child->assign(input_ends.value().ours.handle, read_error);
            if (!read_error) input_ends.value().ours.release();
        }
        if (!read_error)
            read_error = co_await exchange_with(pipe, output, to_child ? &*to_child : nullptr, input);
    }
    pipe_ends.value().ours.reset();
    input_ends.value().ours.reset();

    if (assign_error) co_return Error{"wait: " + assign_error.message()};
    boost::system::error_code wait_error;
    co_await process.async_wait(asio::redirect_error(asio::use_awaitable, wait_error));
    watchdog.ended();
    if (ended) *ended = watchdog.end();
    if (wait_error) co_return Error{"wait: " + wait_error.message()};
    DWORD code = 0;
    if (!GetExitCodeProcess(process.native_handle(), &code))
        co_return Error{"wait: " + system_error_text(GetLastError())};
    if (code != 0) co_return Error{exit_status_text(code)};
    if (read_error != asio::error::eof && read_error != asio::error::broken_pipe) {
        co_return Error{"read: " + read_error.message()};
    }
    co_return output;
}

Status start_detached(const asio::any_io_executor&, const std::string& program,
                      const std::vector<std::string>& args, std::function<void()>) {
    // A process group of its own and no console window: neither Ctrl+C in our console nor the
    // closing of that console ends it. Outside our job, if we run in one: a job that kills its
    // processes when it closes (a service manager's, a terminal's) would end it with us. A job that
    // forbids leaving it refuses that with "access denied"; then it starts inside the job. Nothing
    // is kept: there is nothing to reap on Windows.
    constexpr DWORD flags = CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW;
    DWORD create_error = 0;
    Result<Started> child =
        spawn(program, args, {}, nullptr, flags | CREATE_BREAKAWAY_FROM_JOB, nullptr, &create_error);
    if (!child.ok() && create_error == ERROR_ACCESS_DENIED) child = spawn(program, args, {}, nullptr, flags);
    if (!child.ok()) return child.error();
    return Status{};
}

#else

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

asio::awaitable<Result<std::string>> run_and_collect(std::string program, std::vector<std::string> args,
                                                     std::vector<std::string> env_defaults, RunLimits limits,
                                                     RunEnd* ended, std::optional<std::string> input) {
    const auto executor = co_await asio::this_coro::executor;
    if (ended) *ended = RunEnd::exited;
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) co_return launch_error(program, errno);
    int input_ends[2] = {-1, -1};
    if (input && ::pipe2(input_ends, O_CLOEXEC) != 0) {
        const int error = errno;
        ::close(pipe_ends[0]);
        ::close(pipe_ends[1]);
        co_return launch_error(program, error);
    }
    Result<pid_t> child = spawn(program, args, env_defaults, pipe_ends[1], input_ends[0], Group::own_group);
    ::close(pipe_ends[1]);
    if (input) ::close(input_ends[0]);
    if (!child.ok()) {
        ::close(pipe_ends[0]);
        if (input) ::close(input_ends[1]);
        co_return child.error();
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
    if (ended) *ended = watchdog.end();
    if (!status.ok()) co_return status.error();
    if (Status outcome = exit_outcome(status.value()); !outcome.ok()) co_return outcome.error();
    if (read_error != asio::error::eof && read_error != asio::error::broken_pipe) {
        co_return Error{"read: " + read_error.message()};
    }
    co_return output;
}

Status start_detached(const asio::any_io_executor& executor, const std::string& program,
                      const std::vector<std::string>& args, std::function<void()> on_end) {
    Result<pid_t> child = spawn(program, args, {}, -1, -1, Group::own_session);
    if (!child.ok()) return child.error();
    asio::co_spawn(executor, reap_when_ended(child.value(), std::move(on_end)),
                   log_failure("reaping a started program"));
    return Status{};
}

#endif

}  // namespace platform
