#include "platform/log.hpp"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/file_system.hpp"
#include "platform/log_file.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace platform {

namespace {

using Destination = LogFile::Native;

struct Logger {
    std::mutex mutex;
    Destination destination{};
    bool to_file = false;
    std::string dir, name;  // of the file, for reopen_log()
    LogLimits limits;
    std::vector<std::string> messages;  // to write in one call; kept for its memory
};

Logger& logger() {
    static Logger instance;
    return instance;
}

#ifdef _WIN32

Destination standard_error() {
    return GetStdHandle(STD_ERROR_HANDLE);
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

std::tm local_time_now() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    localtime_r(&now, &local);
    return local;
}

#endif

// Opens `name` in `dir` for appending by the rules of open_log_file(); the error is why not.
Result<Destination> open_checked(const std::string& dir, const std::string& name) {
    Result<LogFile> file = open_log_for_append(dir, name);
    if (!file.ok()) return file.error();
    return file.value().release();
}

void close_file(Destination file) {
    LogFile dropped(file);
}

// Points the log at `file` (or at standard error), letting go of the file it had. With the lock.
void switch_destination(Logger& log, std::optional<Destination> file) {
    if (log.to_file) close_file(log.destination);
    log.to_file = file.has_value();
    log.destination = file.value_or(Destination{});
}

// Writes the messages gathered in `log.messages` as lines, with one write. With the lock.
void write_messages(Logger& log) {
    if (log.messages.empty()) return;
    const std::tm now = local_time_now();
    std::string lines;
    for (const std::string& message : log.messages) lines.append(format_log_line(now, message));
    log.messages.clear();
    write_all(log.to_file ? log.destination : standard_error(), lines);
}

}  // namespace

Status open_log_file(const std::string& dir, const std::string& name) {
    make_directories(dir, 0700);  // when it fails, the opening says why
    Result<Destination> file = open_checked(dir, name);
    if (!file.ok()) return prefixed("not logging to " + join_path(dir, name) + ": ", file.error());
    Logger& log = logger();
    std::lock_guard lock(log.mutex);
    switch_destination(log, file.value());
    log.dir = dir;
    log.name = name;
    return {};
}

void log_to_standard_error() {
    Logger& log = logger();
    std::lock_guard lock(log.mutex);
    switch_destination(log, std::nullopt);
}

bool log_is_file() {
    Logger& log = logger();
    std::lock_guard lock(log.mutex);
    return log.to_file;
}

std::optional<std::string> log_folder() {
    Logger& log = logger();
    std::lock_guard lock(log.mutex);
    if (!log.to_file) return std::nullopt;
    return log.dir;
}

bool reopen_log() {
    Logger& log = logger();
    std::string dir, name;
    {
        std::lock_guard lock(log.mutex);
        if (!log.to_file) return false;
        dir = log.dir;
        name = log.name;
    }
    // The new file is opened before the old one is let go of, so that a line is written whole to
    // one of them and none is dropped in between.
    Result<Destination> file = open_checked(dir, name);
    if (!file.ok()) {
        log_line("log: cannot reopen " + join_path(dir, name) + ": " + file.error().message +
                 "; writing on to the file opened before");
        return false;
    }
    std::lock_guard lock(log.mutex);
    switch_destination(log, file.value());
    return true;
}

void log_line(std::string_view message) {
    log_line(default_log_kind, message);
}

void log_line(const LogKind& kind, std::string_view message) {
    Logger& log = logger();
    std::lock_guard lock(log.mutex);
    limit_log_line(log.limits, kind, message, LogLimits::Clock::now(), log.messages);
    write_messages(log);
}

void flush_log() {
    Logger& log = logger();
    std::lock_guard lock(log.mutex);
    flush_log_lines(log.limits, LogLimits::Clock::now(), log.messages);
    write_messages(log);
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

std::string format_log_line(std::string_view message) {
    return format_log_line(local_time_now(), message);
}

}  // namespace platform
