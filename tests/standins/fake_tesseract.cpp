// Stand-in for the OCR program, installed as "tesseract" in the stand-in bin directory.
//
// Each run appends its arguments to "$VELK_TEST_STATE/tesseract-argv" (format: argv_record.hpp).
// Asked `--version` or `--list-langs` alone, it answers as the real one does and exits 0:
//   --version     the content of tesseract-version, or "tesseract 5.3.0\n leptonica-1.82.0\n"
//   --list-langs  the header line `List of available languages in "DIR/" (N):`, then the lines of
//                 tesseract-langs (default: "eng\nosd\n"); N counts them; it first sleeps the
//                 milliseconds of tesseract-langs-sleep-ms, if there are any, and exits with the
//                 status in tesseract-langs-exit, if there is one
// Otherwise it follows whichever of these files exist in "$VELK_TEST_STATE/":
//   tesseract-stdout        bytes written to standard output as they are
//                           (without it: "stand-in text\n")
//   tesseract-stdout-bytes  N: write N bytes 'x' to standard output instead
//   (when its first argument is "stdin", it then reads its standard input to the end, as the real
//   one reads an image there, and writes what it read to tesseract-stdin; a test that also makes
//   it write more than a pipe holds shows that its input and output flow at the same time)
//   tesseract-stdout-image  (any content) write the bytes of the image file (the first argument)
//                           to standard output instead: shows that the path given reaches it
//   tesseract-stderr        bytes written to standard error
//   tesseract-sleep-ms      N: sleep N milliseconds after writing, before exiting
//   tesseract-hold          (any content) after that, wait until tesseract-release exists
//                           (at most 60 s): a test that makes it only once several runs have
//                           started shows that they run at the same time
//   tesseract-signal        N: after that, kill itself with signal N (not on Windows)
//   tesseract-grandchild    (any content; Windows only) before all of that, start a copy of itself
//                           as `tesseract.exe --grandchild STATE` (STATE: the state directory),
//                           which creates tesseract-grandchild-started and then waits (at most
//                           60 s): a test sees whether the end of a run ends what it started
//   tesseract-exit          N: exit status (default 0)
// With VELK_TEST_STATE unset it answers those two questions with the defaults, and otherwise only
// writes "stand-in text\n" and exits 0. On Windows it is built
// as tesseract.exe, for the Windows build's tests.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <unistd.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

#include "argv_record.hpp"

namespace {

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// 64 bits, so that Windows exit codes such as 3221225477 (0xC0000005) fit.
std::optional<long long> read_number(const std::string& path) {
    const auto text = read_file(path);
    if (!text) return std::nullopt;
    return std::strtoll(text->c_str(), nullptr, 10);
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

#ifdef _WIN32

// Starts this program again as `--grandchild STATE`, inheriting nothing, without standard handles
// (Wine would give it copies of ours otherwise, the output pipe among them).
void start_grandchild(const std::string& state) {
    wchar_t self[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
    const std::wstring program(self, length);
    std::wstring line = L"\"" + program + L"\" --grandchild \"" + std::wstring(state.begin(), state.end()) +
                        L"\"";  // ASCII test paths
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    PROCESS_INFORMATION child{};
    if (CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                       nullptr, &startup, &child)) {
        CloseHandle(child.hThread);
        CloseHandle(child.hProcess);
    }
}

// One write at the end of the file under an exclusive lock, so that runs at the same time neither
// interleave their lines nor write over each other (Wine's append-only access does not keep ten
// processes apart). An open that fails, as another's may for a moment, is tried again.
void append_record(const std::string& path, const std::string& line) {
    HANDLE file = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 200 && file == INVALID_HANDLE_VALUE; ++attempt) {
        file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) Sleep(10);
    }
    if (file == INVALID_HANDLE_VALUE) return;
    OVERLAPPED region{};
    region.OffsetHigh = 0x7FFFFFFF;  // a byte no record reaches: the lock guards the append only
    const bool locked = LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &region);
    LARGE_INTEGER end{};
    SetFilePointerEx(file, end, nullptr, FILE_END);
    DWORD written = 0;
    WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    if (locked) UnlockFileEx(file, 0, 1, 0, &region);
    CloseHandle(file);
}

#else

// One write with O_APPEND, so that runs at the same time do not interleave their lines.
void append_record(const std::string& path, const std::string& line) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    write_all(fd, line);
    ::close(fd);
}

#endif

std::string read_all(int fd) {
    std::string bytes;
    char buffer[64 * 1024];
    for (;;) {
        const auto n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

// The real program's answer to `--list-langs`.
std::string language_list(const std::string& state) {
    const auto names = state.empty() ? std::nullopt : read_file(state + "tesseract-langs");
    const std::string lines = names.value_or("eng\nosd\n");
    const auto count = std::count(lines.begin(), lines.end(), '\n');
    return "List of available languages in \"" + state + "tessdata/\" (" + std::to_string(count) + "):\n" +
           lines;
}

void write_x_bytes(long long count) {
    const std::string chunk(64 * 1024, 'x');
    while (count > 0) {
        const auto n = std::min<long long>(count, static_cast<long long>(chunk.size()));
        if (!write_all(STDOUT_FILENO, std::string_view(chunk).substr(0, static_cast<std::size_t>(n)))) return;
        count -= n;
    }
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    // The bytes as they are: no carriage return put before each line feed.
    _setmode(STDIN_FILENO, _O_BINARY);
    _setmode(STDOUT_FILENO, _O_BINARY);
    _setmode(STDERR_FILENO, _O_BINARY);
    if (argc == 3 && std::string_view(argv[1]) == "--grandchild") {
        std::ofstream(std::string(argv[2]) + "tesseract-grandchild-started").put('\n');
        std::this_thread::sleep_for(std::chrono::seconds(60));
        return 0;
    }
#endif
    const char* state_env = std::getenv("VELK_TEST_STATE");
    const bool stateless = state_env == nullptr || *state_env == '\0';
    const std::string state = stateless ? std::string() : std::string(state_env) + "/";
    const std::string question = argc == 2 ? argv[1] : "";
    if (!stateless)
        append_record(state + "tesseract-argv",
                      standins::encode_argv_record(std::vector<std::string>(argv + 1, argv + argc)));
    if (question == "--version") {
        const auto text = stateless ? std::nullopt : read_file(state + "tesseract-version");
        write_all(STDOUT_FILENO, text.value_or("tesseract 5.3.0\n leptonica-1.82.0\n"));
        return 0;
    }
    if (question == "--list-langs") {
        if (const auto ms = stateless ? std::nullopt : read_number(state + "tesseract-langs-sleep-ms"))
            std::this_thread::sleep_for(std::chrono::milliseconds(*ms));
        write_all(STDOUT_FILENO, language_list(state));
        const auto status = stateless ? std::nullopt : read_number(state + "tesseract-langs-exit");
        return static_cast<int>(status.value_or(0));
    }
    if (stateless) {
        write_all(STDOUT_FILENO, "stand-in text\n");
        return 0;
    }
#ifdef _WIN32
    if (read_file(state + "tesseract-grandchild")) start_grandchild(state);
#endif

    if (const auto count = read_number(state + "tesseract-stdout-bytes")) {
        write_x_bytes(*count);
    } else if (read_file(state + "tesseract-stdout-image") && argc > 1) {
        write_all(STDOUT_FILENO, read_file(argv[1]).value_or(""));
    } else {
        write_all(STDOUT_FILENO, read_file(state + "tesseract-stdout").value_or("stand-in text\n"));
    }
    if (argc > 1 && std::string_view(argv[1]) == "stdin") {
        const std::string input = read_all(STDIN_FILENO);
        const std::string path = state + "tesseract-stdin";
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(input.data(), static_cast<std::streamsize>(input.size()));
    }
    if (const auto err = read_file(state + "tesseract-stderr")) write_all(STDERR_FILENO, *err);

    if (const auto ms = read_number(state + "tesseract-sleep-ms")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(*ms));
    }
    if (read_file(state + "tesseract-hold")) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!read_file(state + "tesseract-release") && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
#ifndef _WIN32
    if (const auto signal = read_number(state + "tesseract-signal")) {
        ::signal(static_cast<int>(*signal), SIG_DFL);
        ::kill(::getpid(), static_cast<int>(*signal));
    }
#endif
    return static_cast<int>(read_number(state + "tesseract-exit").value_or(0));
}
