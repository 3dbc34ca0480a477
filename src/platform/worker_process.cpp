/*
 * Sets up and runs the standard streams of a worker process and controls its memory, CPU time and
 * floating-point traps, with a Windows and a POSIX body for each function. Keeping standard output
 * for replies comes first: it stores a private copy of descriptor 1, which every later reply is
 * written to. Reads and writes loop over partial transfers and report failures as errors, while
 * the memory and limit functions fall back quietly to a default or do nothing.
 */
#include "platform/worker_process.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <float.h>
#include <io.h>
#include <malloc.h>
#include <windows.h>

#include <psapi.h>  // after <windows.h>, whose types it uses
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cfenv>
#include <fstream>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#endif

namespace platform {

namespace {

// Until the copy is made this is descriptor 1, so replies written earlier go to plain standard
// output.
int& reply_descriptor() {
    static int descriptor = 1;
    return descriptor;
}

// Reads errno, so it has to come straight after the failed call, before another can change it.
Error system_error(std::string_view what) {
    std::string text(what);
    text += ": ";
    text += std::strerror(errno);
    return Error{std::move(text)};
}

}  // namespace

#ifdef _WIN32

Status keep_standard_output_for_replies() {
    // Text still buffered belongs to the old target; flushed after the switch, it would land in
    // standard error.
    std::fflush(stdout);
    _setmode(0, _O_BINARY);
    _setmode(1, _O_BINARY);
    const int copy = _dup(1);
    // Here _dup2 returns 0 on success, unlike POSIX dup2, which returns the new descriptor.
    if (copy < 0 || _dup2(2, 1) != 0) return system_error("cannot keep standard output");
    _setmode(copy, _O_BINARY);
    reply_descriptor() = copy;
    return Status{};
}

Result<std::size_t> read_input(char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        // One call can report at most INT_MAX bytes, so each asks for 1 GiB or less: 3 GiB takes
        // at least three rounds.
        const std::size_t chunk = std::min<std::size_t>(size - done, 1u << 30);
        const int n = _read(0, data + done, static_cast<unsigned>(chunk));
        if (n < 0) return system_error("cannot read standard input");
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

Status write_reply(std::string_view data) {
    while (!data.empty()) {
        const std::size_t chunk = std::min<std::size_t>(data.size(), 1u << 30);
        const int n = _write(reply_descriptor(), data.data(), static_cast<unsigned>(chunk));
        if (n <= 0) return system_error("cannot write a reply");
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return Status{};
}

MemoryUse memory_use() {
    PROCESS_MEMORY_COUNTERS counters{};
    if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return {};
    return {counters.PeakWorkingSetSize, counters.WorkingSetSize};
}

void reset_peak_memory() {}

bool input_within(std::chrono::milliseconds) {
    return true;
}

bool input_closed() {
    return false;
}

void cap_cpu_time_from_now(std::chrono::seconds) {}

void release_free_memory() {
    _heapmin();
}

void trap_floating_point_errors() {
    unsigned int control = 0;
    // A set bit masks its exception, so clearing these three turns the traps on; _MCW_EM leaves
    // rounding and precision alone.
    _controlfp_s(&control,
                 _controlfp(0, 0) & ~static_cast<unsigned>(_EM_ZERODIVIDE | _EM_OVERFLOW | _EM_INVALID),
                 _MCW_EM);
}

#else

Status keep_standard_output_for_replies() {
    std::fflush(stdout);
    // The copy gets the lowest free number from 3 up, clear of the standard descriptors, and
    // closes on exec so that no started program holds the reply stream open.
    const int copy = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return system_error("cannot keep standard output");
    if (::dup2(2, 1) < 0) return system_error("cannot point standard output at standard error");
    reply_descriptor() = copy;
    return Status{};
}

Result<std::size_t> read_input(char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        // A pipe may deliver less than asked: 10 bytes can come as 4 and then 6. If the input ends
        // after the 4, the result is 4, not an error.
        const ssize_t n = ::read(0, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return system_error("cannot read standard input");
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

Status write_reply(std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(reply_descriptor(), data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return system_error("cannot write a reply");
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return Status{};
}

namespace {

// The value of a "Name:   1234 kB" line of /proc/self/status, in bytes.
std::uint64_t status_bytes(const std::string& line, std::string_view name) {
    if (!line.starts_with(name)) return 0;
    // strtoull skips the blanks and stops before " kB", so 1234 kB gives 1263616 bytes.
    return std::strtoull(line.c_str() + name.size(), nullptr, 10) * 1024;
}

}  // namespace

MemoryUse memory_use() {
    std::ifstream status("/proc/self/status");
    MemoryUse use;
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) use.peak_bytes = status_bytes(line, "VmHWM:");
        if (line.starts_with("VmRSS:")) use.resident_bytes = status_bytes(line, "VmRSS:");
    }
    return use;
}

void reset_peak_memory() {
    // "5" resets the peak resident size (VmHWM) to the present one (Linux 4.0 and later).
    const int file = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (file < 0) return;
    [[maybe_unused]] const ssize_t written = ::write(file, "5", 1);
    ::close(file);
}

bool input_within(std::chrono::milliseconds within) {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&input, 1, static_cast<int>(within.count()));
        // Zero means the time ran out; a hang-up also counts as ready, which is how the end of
        // input gives true.
        if (ready >= 0) return ready > 0;
        // Any other failure counts as ready, leaving it to the read itself to report what is
        // wrong.
        if (errno != EINTR) return true;
    }
}

bool input_closed() {
    pollfd input{STDIN_FILENO, 0, 0};  // no event asked: POLLHUP and POLLERR come all the same
    for (;;) {
        const int ready = ::poll(&input, 1, 0);
        // Unread bytes do not hide a hang-up, so this can be true while input is still left to
        // read.
        if (ready >= 0) return ready > 0 && (input.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
        if (errno != EINTR) return false;
    }
}

void cap_cpu_time_from_now(std::chrono::seconds more) {
    // SIGXCPU's default would dump a core: a worker past its time is only ended.
    static const bool handled = [] {
        struct sigaction action {};
        // A handler may call only async-signal-safe functions, which kill and getpid are.
        action.sa_handler = [](int) { ::kill(::getpid(), SIGKILL); };
        return ::sigaction(SIGXCPU, &action, nullptr) == 0;
    }();
    rlimit limit{};
    // Without the handler no cap is set, since passing it would then dump a core.
    if (!handled || ::getrlimit(RLIMIT_CPU, &limit) != 0) return;
    // With zero `more` this stays the cap, so the soft limit returns to the hard one and an
    // earlier cap is lifted.
    rlim_t cap = limit.rlim_max;
    rusage usage{};
    if (more.count() > 0 && ::getrusage(RUSAGE_SELF, &usage) == 0) {
        // Whole seconds, rounded up: the limit's own unit.
        const auto used = static_cast<rlim_t>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + 1);
        // The limit counts from the start of the process, so past use is added: 12 used and 30
        // more give 42, or 40 under a hard limit of 40, which the soft one may not exceed.
        cap = std::min<rlim_t>(used + static_cast<rlim_t>(more.count()), limit.rlim_max);
    }
    limit.rlim_cur = cap;
    ::setrlimit(RLIMIT_CPU, &limit);
}

void release_free_memory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

// Underflow and inexact results are not enabled, as ordinary arithmetic produces them constantly.
void trap_floating_point_errors() {
#if defined(__GLIBC__)
    ::feenableexcept(FE_DIVBYZERO | FE_OVERFLOW | FE_INVALID);
#endif
}

#endif

}  // namespace platform
