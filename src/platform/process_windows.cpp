// The Windows half of the process layer (process.hpp); process_posix.cpp is the other.

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/object_handle.hpp>
#include <boost/asio/windows/stream_handle.hpp>

#include <windows.h>
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cwchar>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "ascii.hpp"
#include "platform/environment.hpp"
#include "platform/log.hpp"
#include "platform/log_file.hpp"
#include "platform/process.hpp"
#include "platform/process_common.hpp"
#include "platform/system_error.hpp"
#include "platform/watchdog.hpp"
#include "platform/wide.hpp"
#include "task.hpp"
#include "task_scope.hpp"

namespace platform {

namespace asio = boost::asio;
using detail::exchange_with;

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

// Whether the "NAME=value" entry `entry` sets a name that one of `entries` sets (Windows names in
// any letter case).
bool names_one_of(std::wstring_view entry, const std::vector<std::wstring>& entries) {
    // A name may begin with "=" (the drive folders "=C:"): the separator is the next one.
    const std::wstring_view name = entry.substr(0, entry.find(L'=', 1));
    return std::ranges::any_of(entries, [name](const std::wstring& e) {
        const std::wstring_view other = std::wstring_view(e).substr(0, e.find(L'=', 1));
        return CompareStringOrdinal(name.data(), static_cast<int>(name.size()), other.data(),
                                    static_cast<int>(other.size()), TRUE) == CSTR_EQUAL;
    });
}

// This process's environment block with each "NAME=value" of `overrides` in place of what it sets
// for NAME, plus each of `defaults` whose NAME neither sets, in UTF-16. Empty when nothing is
// added or replaced, so that the child simply inherits ours.
std::wstring environment_with(const std::vector<std::string>& defaults,
                              const std::vector<std::string>& overrides = {}) {
    std::vector<std::wstring> replaced;
    for (const std::string& entry : overrides)
        if (entry.find('=') != std::string::npos && entry.front() != '=') replaced.push_back(to_wide(entry));
    std::vector<std::wstring> added;
    for (const std::string& entry : defaults) {
        const size_t equals = entry.find('=');
        if (equals == std::string::npos || equals == 0) continue;
        std::wstring wide = to_wide(entry);
        if (!has_env(entry.substr(0, equals).c_str()) && !names_one_of(wide, replaced))
            added.push_back(std::move(wide));
    }
    if (added.empty() && replaced.empty()) return {};
    std::wstring block;
    if (wchar_t* current = GetEnvironmentStringsW()) {
        // NAME=value entries, each ended by a null, and one more null at the end.
        for (const wchar_t* entry = current; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
            const std::wstring_view text(entry);
            if (!names_one_of(text, replaced)) block.append(text).push_back(L'\0');
        }
        FreeEnvironmentStringsW(current);
    }
    for (const std::wstring& entry : replaced) block.append(entry).push_back(L'\0');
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

// Starts `program` with standard output on `output`, standard input on `input` and standard error
// on `error_output` (each the null device when it is null; each given handle inheritable). Only those
// handles are inherited: the list given to CreateProcessW keeps every other inheritable handle of
// ours (sockets included) out. When CreateProcessW itself fails, its error code goes to
// `create_error` as well.
Result<Started> spawn(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& env_defaults, HANDLE output, DWORD flags,
                      HANDLE input = nullptr, DWORD* create_error = nullptr,
                      const std::vector<std::string>& env_overrides = {}, HANDLE error_output = nullptr) {
    const OwnedHandle null_device = open_null_device();
    if (null_device.handle == nullptr) return launch_error(program, GetLastError());
    const HANDLE null_handle = null_device.handle;
    if (output == nullptr) output = null_handle;
    if (input == nullptr) input = null_handle;
    if (error_output == nullptr) error_output = null_handle;

    // Each handle once in the list.
    HANDLE inherited[4] = {null_handle};
    DWORD inherited_count = 1;
    for (const HANDLE handle : {output, input, error_output}) {
        if (std::find(inherited, inherited + inherited_count, handle) == inherited + inherited_count)
            inherited[inherited_count++] = handle;
    }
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
    startup.StartupInfo.hStdError = error_output;
    startup.lpAttributeList = attributes;

    const std::wstring application = to_wide(program);
    std::wstring line = command_line(program, args);  // CreateProcessW may write to it
    std::wstring environment = environment_with(env_defaults, env_overrides);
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
// its handle (JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE): nothing a run started outlives it. The handle is
// ours alone (not inheritable, and no child is given it), so the system closes it when this
// process ends, however it ends, and the run ends with it. An unhandled exception ends a process
// at once, without an error dialog that would wait for a user. With `memory_bytes`, each
// process's committed memory is capped at that (JOB_OBJECT_LIMIT_PROCESS_MEMORY).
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

asio::awaitable<RunOutcome> run_and_collect(std::string program, std::vector<std::string> args,
                                            std::vector<std::string> env_defaults, RunLimits limits,
                                            std::optional<std::string> input) {
    const auto executor = co_await asio::this_coro::executor;
    Result<Pipe> pipe_ends = make_pipe(Flow::from_child);
    if (!pipe_ends.ok()) co_return RunOutcome{prefixed("fork/exec " + program + ": ", pipe_ends.error())};
    Result<Pipe> input_ends = Pipe{};
    if (input) input_ends = make_pipe(Flow::to_child);
    if (!input_ends.ok()) co_return RunOutcome{prefixed("fork/exec " + program + ": ", input_ends.error())};
    // No console window: a service that runs without a console would otherwise open one per run.
    // Suspended: it enters its job before it runs.
    Result<Started> child = spawn(program, args, env_defaults, pipe_ends.value().theirs.handle,
                                  CREATE_NO_WINDOW | CREATE_SUSPENDED, input_ends.value().theirs.handle);
    // The child holds the only other ends now.
    pipe_ends.value().theirs.reset();
    input_ends.value().theirs.reset();
    if (!child.ok()) co_return RunOutcome{child.error()};
    // Closed when the run ends, on every way out: whatever the child started and left running ends
    // with it.
    Result<OwnedHandle> job = enter_own_job(child.value().process.handle, limits.memory_bytes);
    if (!job.ok()) note_run_without_job(job.error());
    if (ResumeThread(child.value().thread.handle) == static_cast<DWORD>(-1)) {
        const DWORD error = GetLastError();
        TerminateProcess(child.value().process.handle, 1);
        co_return RunOutcome{launch_error(program, error)};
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
        deadline_of(limits), limits.cancel);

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

    if (assign_error) co_return RunOutcome{Error{"wait: " + assign_error.message()}};
    boost::system::error_code wait_error;
    co_await process.async_wait(asio::redirect_error(asio::use_awaitable, wait_error));
    watchdog.ended();
    const RunEnd end = watchdog.end();
    if (wait_error) co_return RunOutcome{Error{"wait: " + wait_error.message()}, end};
    DWORD code = 0;
    if (!GetExitCodeProcess(process.native_handle(), &code))
        co_return RunOutcome{Error{"wait: " + system_error_text(GetLastError())}, end};
    if (code != 0) co_return RunOutcome{Error{exit_status_text(code)}, end};
    if (read_error != asio::error::eof && read_error != asio::error::broken_pipe) {
        co_return RunOutcome{Error{"read: " + read_error.message()}, end};
    }
    co_return RunOutcome{std::move(output), end};
}

namespace {

// Waits for the end of a started program, then calls `on_end`.
// Calls `on_end` when the detached child ends, unless `closing` fires first: then it runs on.
asio::awaitable<void> call_when_ended(std::unique_ptr<asio::windows::object_handle> process,
                                      ProgramEnd on_end, Cancellation& closing) {
    const Cancellation::Registration stop_waiting = closing.on_cancel([&process] {
        boost::system::error_code ignored;
        process->cancel(ignored);
    });
    boost::system::error_code error;
    co_await process->async_wait(asio::redirect_error(asio::use_awaitable, error));
    if (closing.cancelled()) co_return;
    DWORD code = 0;
    if (!GetExitCodeProcess(process->native_handle(), &code)) {
        on_end("could not be waited for: " + system_error_text(GetLastError()));
        co_return;
    }
    // "exit status N" -> "exited with status N"
    on_end("exited with status " + exit_status_text(code).substr(std::string_view("exit status ").size()));
}

}  // namespace

Status start_detached(const asio::any_io_executor& executor, TaskScope& tasks, const std::string& program,
                      const std::vector<std::string>& args, ProgramEnd on_end,
                      const std::vector<std::string>& env_overrides, const LogFile* output) {
    // Its standard output and error: an inheritable copy of the log file's handle, for it alone
    // (it is in no other child's list), closed on our side once it holds its own.
    OwnedHandle log;
    if (output != nullptr && output->is_open()) {
        HANDLE copy = nullptr;
        if (!DuplicateHandle(GetCurrentProcess(), output->native(), GetCurrentProcess(), &copy, 0, TRUE,
                             DUPLICATE_SAME_ACCESS))
            return launch_error(program, GetLastError());
        log = OwnedHandle(copy);
    }
    // A process group of its own and no console window: neither Ctrl+C in our console nor the
    // closing of that console ends it. Outside our job, if we run in one: a job that kills its
    // processes when it closes (a service manager's, a terminal's) would end it with us. A job that
    // forbids leaving it refuses that with "access denied"; then it starts inside the job.
    constexpr DWORD flags = CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW;
    DWORD create_error = 0;
    Result<Started> child = spawn(program, args, {}, log.handle, flags | CREATE_BREAKAWAY_FROM_JOB, nullptr,
                                  &create_error, env_overrides, log.handle);
    if (!child.ok() && create_error == ERROR_ACCESS_DENIED)
        child = spawn(program, args, {}, log.handle, flags, nullptr, nullptr, env_overrides, log.handle);
    if (!child.ok()) return child.error();
    // Nothing to reap on Windows; its handle is kept only to learn when it ends (and then closed).
    if (on_end) {
        auto process = std::make_unique<asio::windows::object_handle>(executor);
        boost::system::error_code ec;
        process->assign(child.value().process.handle, ec);
        if (!ec) {
            child.value().process.release();
            tasks.spawn(executor, call_when_ended(std::move(process), std::move(on_end), tasks.closing()),
                        "waiting for a started program");
        }
    }
    return Status{};
}

// The worker programs that stay running are Linux's alone: no PipedChild is ever made here, so
// its operations are never reached.
struct PipedChild::State {};

PipedChild::PipedChild(std::shared_ptr<State> state) : state_(std::move(state)) {}
PipedChild::PipedChild(PipedChild&& other) noexcept = default;
PipedChild& PipedChild::operator=(PipedChild&& other) noexcept = default;
PipedChild::~PipedChild() = default;

asio::awaitable<Status> PipedChild::write(std::string_view) {
    co_return Error{"write: not available on this platform"};
}
asio::awaitable<Result<std::size_t>> PipedChild::read_some(std::span<char>) {
    co_return Error{"read: not available on this platform"};
}
void PipedChild::close_input() {}
void PipedChild::kill() {}
asio::awaitable<Status> PipedChild::wait() {
    co_return Error{"wait: not available on this platform"};
}

Result<PipedChild> start_piped(const asio::any_io_executor&, TaskScope&, const std::string&,
                               const std::vector<std::string>&, const std::vector<std::string>&,
                               std::uint64_t) {
    return Error{"not available on this platform"};
}

}  // namespace platform
