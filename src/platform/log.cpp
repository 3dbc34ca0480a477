#include "platform/log.hpp"

#include <chrono>
#include <cstdio>
#include <mutex>

#ifdef _WIN32
#include <windows.h>
#include <filesystem>
#else
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#endif

namespace platform {

namespace {

#ifdef _WIN32
using Destination = HANDLE;
#else
using Destination = int;
#endif

struct Logger {
    std::mutex mutex;
    Destination destination{};
    bool to_file = false;
    std::string path;  // of the file, for reopen_log()
};

Logger& logger() {
    static Logger instance;
    return instance;
}

#ifdef _WIN32

Destination standard_error() {
    return GetStdHandle(STD_ERROR_HANDLE);
}

bool open_for_append(const std::string& path, Destination& file) {
    const std::filesystem::path native(std::u8string(path.begin(), path.end()));
    // Appending access only: every write lands at the current end of the file. Shared for reading,
    // writing and deletion, so that the file can be read, renamed (rotated) or deleted while the
    // service runs, as on POSIX; the service then writes on into the renamed or deleted file.
    file =
        CreateFileW(native.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    return file != INVALID_HANDLE_VALUE;
}

void close_file(Destination file) {
    CloseHandle(file);
}

void write_all(Destination destination, const std::string& text) {
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        DWORD written = 0;
        const DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
        if (!WriteFile(destination, data, chunk, &written, nullptr) || written == 0) return;
        data += written;
        left -= written;
    }
}

std::tm local_time_now() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    localtime_s(&local, &now);
    return local;
}

#else

Destination standard_error() {
    return STDERR_FILENO;
}

bool open_for_append(const std::string& path, Destination& file) {
    file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    return file >= 0;
}

void close_file(Destination file) {
    ::close(file);
}

// One write for the whole text; more only when the system takes part of it.
void write_all(Destination destination, const std::string& text) {
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t written = ::write(destination, data, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        data += written;
        left -= static_cast<size_t>(written);
    }
}

std::tm local_time_now() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    localtime_r(&now, &local);
    return local;
}

#endif

}  // namespace

bool log_to_file(const std::string& path) {
    Destination file{};
    if (!open_for_append(path, file)) return false;
    Logger& log = logger();
    std::lock_guard lock(log.mutex);
    if (log.to_file) close_file(log.destination);
    log.destination = file;
    log.to_file = true;
    log.path = path;
    return true;
}

bool log_is_file() {
    Logger& log = logger();
    std::lock_guard lock(log.mutex);
    return log.to_file;
}

bool reopen_log() {
    Logger& log = logger();
    std::string path;
    {
        std::lock_guard lock(log.mutex);
        if (!log.to_file) return false;
        path = log.path;
    }
    // The new file is opened before the old one is let go of, so that a line is written whole to
    // one of them and none is dropped in between.
    if (log_to_file(path)) return true;
    log_line("log: cannot reopen " + path + "; writing on to the file opened before");
    return false;
}

void log_line(std::string_view message) {
    const std::string line = format_log_line(local_time_now(), message);
    Logger& log = logger();
    std::lock_guard lock(log.mutex);
    write_all(log.to_file ? log.destination : standard_error(), line);
}

std::string format_log_line(const std::tm& local_time, std::string_view message) {
    char prefix[64];
    const int length = std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ",
                                     local_time.tm_year + 1900, local_time.tm_mon + 1, local_time.tm_mday,
                                     local_time.tm_hour, local_time.tm_min, local_time.tm_sec);
    std::string line;
    line.reserve(static_cast<size_t>(length) + message.size() + 1);
    line.append(prefix, static_cast<size_t>(length));
    line.append(message);
    if (message.empty() || message.back() != '\n') line.push_back('\n');
    return line;
}

}  // namespace platform
