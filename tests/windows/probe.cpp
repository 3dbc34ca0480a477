// velk-probe: a child program for the Windows platform tests; it reports what it was given.
//   velk-probe args ...      two argument records (argv_record.hpp) of everything after the program
//                            path: as the C runtime split the command line, then as
//                            CommandLineToArgvW splits it
//   velk-probe bytes N       N bytes of "0123456789\n" repeated
//   velk-probe exit CODE     "partial\n", then exits with CODE (decimal, or hexadecimal after 0x)
//   velk-probe stdio         reads standard input to its end, writes "noise" to standard error
//                            and "read N\n" (N: the bytes read) to standard output
//   velk-probe echo          copies standard input to standard output as it reads it
//   velk-probe env NAME...   "NAME=[value]\n", or "NAME unset\n", for each NAME
//   velk-probe sleep-ms N    waits N milliseconds
//   velk-probe hold FILE     creates FILE.started, then waits until FILE exists (at most 30 s)
//   velk-probe report FILE   writes to FILE (whole, by renaming) what it read from standard input
//                            and the kind of each standard handle: "read N in:T out:T err:T\n",
//                            T being char (a device such as NUL), disk, pipe or unknown
//   velk-probe console       "window\n" when its console has a window, else "no window\n"
//   velk-probe detach PROGRAM ARGS...
//                            starts PROGRAM with ARGS through platform::start_detached and ends:
//                            0 when it started, 1 (with the error on standard output) when not
//   velk-probe outlive FILE  writes FILE.started ("job\n" when it runs in a job, else "no job\n"),
//                            waits until FILE exists (at most 30 s), then makes FILE.ended
//   velk-probe tree FILE     starts "velk-probe outlive FILE" without standard handles (it stays
//                            in the job, if there is one), writes that child's process id to
//                            FILE.pid (whole, by renaming), then waits until FILE.go exists (at
//                            most 30 s)
//   velk-probe job N         "job: yes\n" when it runs in a job, else "job: no\n"; then the limits
//                            the system reports for its job: "limits:" and each of
//                            " kill-on-job-close", " die-on-unhandled-exception",
//                            " process-memory=BYTES" and " other=0xFLAGS" that holds, or " none",
//                            and "\n"; then it commits N bytes of memory: "commit: done\n" or
//                            "commit: refused\n"

#include <windows.h>

#include <shellapi.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "argv_record.hpp"
#include "platform/process.hpp"
#include "task_scope.hpp"

namespace {

std::string utf8(std::wstring_view text) {
    if (text.empty()) return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                         nullptr, nullptr);
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr,
                        nullptr);
    return out;
}

void write_to(DWORD which, std::string_view bytes) {
    const HANDLE handle = GetStdHandle(which);
    while (!bytes.empty()) {
        DWORD written = 0;
        if (!WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
            written == 0) {
            return;
        }
        bytes.remove_prefix(written);
    }
}

void out(std::string_view bytes) {
    write_to(STD_OUTPUT_HANDLE, bytes);
}

size_t read_all_input() {
    size_t total = 0;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) && got > 0)
        total += got;
    return total;
}

const char* kind(DWORD which) {
    switch (GetFileType(GetStdHandle(which))) {
        case FILE_TYPE_CHAR:
            return "char";
        case FILE_TYPE_DISK:
            return "disk";
        case FILE_TYPE_PIPE:
            return "pipe";
        default:
            return "unknown";
    }
}

// The limits of this process's job as the system reports them (see "job" above).
std::string job_limits() {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    if (!QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &limits, sizeof limits,
                                   nullptr))
        return "limits: unknown (error " + std::to_string(GetLastError()) + ")\n";
    DWORD flags = limits.BasicLimitInformation.LimitFlags;
    std::string text = "limits:";
    const auto take = [&flags](DWORD flag) {
        const bool set = (flags & flag) != 0;
        flags &= ~flag;
        return set;
    };
    if (take(JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE)) text += " kill-on-job-close";
    if (take(JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION)) text += " die-on-unhandled-exception";
    if (take(JOB_OBJECT_LIMIT_PROCESS_MEMORY))
        text += " process-memory=" + std::to_string(limits.ProcessMemoryLimit);
    if (flags != 0) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%lx", flags);
        text += std::string(" other=0x") + hex;
    }
    if (text == "limits:") text += " none";
    return text + "\n";
}

std::vector<std::string> tail(int argc, wchar_t** argv, int from) {
    std::vector<std::string> args;
    for (int i = from; i < argc; ++i) args.push_back(utf8(argv[i]));
    return args;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 2;
    const std::wstring mode = argv[1];
    const std::filesystem::path file = argc > 2 ? std::filesystem::path(argv[2]) : std::filesystem::path();
    if (mode == L"args") {
        out(standins::encode_argv_record(tail(argc, argv, 2)));
        int count = 0;
        wchar_t** split = CommandLineToArgvW(GetCommandLineW(), &count);
        out(standins::encode_argv_record(tail(count, split, 2)));
        LocalFree(split);
    } else if (mode == L"bytes" && argc == 3) {
        std::string pattern;
        for (long left = std::wcstol(argv[2], nullptr, 10); left > 0; left -= 11) pattern += "0123456789\n";
        pattern.resize(static_cast<size_t>(std::wcstol(argv[2], nullptr, 10)));
        out(pattern);
    } else if (mode == L"exit" && argc == 3) {
        out("partial\n");
        ExitProcess(static_cast<UINT>(std::wcstoul(argv[2], nullptr, 0)));
    } else if (mode == L"stdio") {
        const size_t read = read_all_input();
        write_to(STD_ERROR_HANDLE, "noise\n");
        out("read " + std::to_string(read) + "\n");
    } else if (mode == L"echo") {
        char buffer[4096];
        DWORD got = 0;
        while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) && got > 0)
            out(std::string_view(buffer, got));
    } else if (mode == L"env") {
        for (int i = 2; i < argc; ++i) {
            const DWORD size = GetEnvironmentVariableW(argv[i], nullptr, 0);
            const std::string name = utf8(argv[i]);
            if (size == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
                out(name + " unset\n");
                continue;
            }
            std::wstring value(size, L'\0');
            value.resize(GetEnvironmentVariableW(argv[i], value.data(), size));
            out(name + "=[" + utf8(value) + "]\n");
        }
    } else if (mode == L"sleep-ms" && argc == 3) {
        Sleep(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
    } else if (mode == L"hold" && argc == 3) {
        std::ofstream(std::filesystem::path(file).concat(L".started")).put('\n');
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!std::filesystem::exists(file) && std::chrono::steady_clock::now() < until) Sleep(10);
    } else if (mode == L"console") {
        out(GetConsoleWindow() != nullptr ? "window\n" : "no window\n");
    } else if (mode == L"detach" && argc >= 3) {
        TaskScope tasks;
        boost::asio::io_context io;
        const Status started =
            platform::start_detached(io.get_executor(), tasks, utf8(argv[2]), tail(argc, argv, 3));
        if (!started.ok()) {
            out(started.error().message + "\n");
            return 1;
        }
    } else if (mode == L"outlive" && argc == 3) {
        BOOL in_job = FALSE;
        IsProcessInJob(GetCurrentProcess(), nullptr, &in_job);
        std::ofstream(std::filesystem::path(file).concat(L".started"), std::ios::binary)
            << (in_job ? "job\n" : "no job\n");
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!std::filesystem::exists(file) && std::chrono::steady_clock::now() < until) Sleep(10);
        std::ofstream(std::filesystem::path(file).concat(L".ended")).put('\n');
    } else if (mode == L"tree" && argc == 3) {
        wchar_t self[MAX_PATH];
        const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring line = L"velk-probe outlive \"" + file.wstring() + L"\"";
        // No standard handles: Wine would give it copies of ours (the run's output pipe among them).
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        PROCESS_INFORMATION child{};
        if (!CreateProcessW(std::wstring(self, length).c_str(), line.data(), nullptr, nullptr, FALSE,
                            CREATE_NO_WINDOW, nullptr, nullptr, &startup, &child)) {
            return 1;
        }
        CloseHandle(child.hThread);
        CloseHandle(child.hProcess);
        const std::filesystem::path partial = std::filesystem::path(file).concat(L".pid.tmp");
        std::ofstream(partial, std::ios::binary) << child.dwProcessId;
        std::filesystem::rename(partial, std::filesystem::path(file).concat(L".pid"));
        const std::filesystem::path go = std::filesystem::path(file).concat(L".go");
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!std::filesystem::exists(go) && std::chrono::steady_clock::now() < until) Sleep(10);
    } else if (mode == L"job" && argc == 3) {
        BOOL in_job = FALSE;
        IsProcessInJob(GetCurrentProcess(), nullptr, &in_job);
        out(in_job ? "job: yes\n" : "job: no\n");
        out(job_limits());
        const SIZE_T size = static_cast<SIZE_T>(std::wcstoull(argv[2], nullptr, 10));
        void* committed = VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
        out(committed != nullptr ? "commit: done\n" : "commit: refused\n");
    } else if (mode == L"report" && argc == 3) {
        const size_t read = read_all_input();
        const std::filesystem::path partial = std::filesystem::path(file).concat(L".tmp");
        std::ofstream(partial, std::ios::binary)
            << "read " << read << " in:" << kind(STD_INPUT_HANDLE) << " out:" << kind(STD_OUTPUT_HANDLE)
            << " err:" << kind(STD_ERROR_HANDLE) << "\n";
        std::filesystem::rename(partial, file);
    } else {
        return 2;
    }
    return 0;
}
