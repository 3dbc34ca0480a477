#include "platform/log.hpp"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/file_system.hpp"
#include "platform/system_error.hpp"

#ifdef _WIN32
#include <windows.h>

#include "platform/wide.hpp"
#else
#include <fcntl.h>
#include <sys/stat.h>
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

struct Handle {
    HANDLE handle = INVALID_HANDLE_VALUE;
    ~Handle() {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
    HANDLE release() { return std::exchange(handle, INVALID_HANDLE_VALUE); }
};

// Whether the open file or folder is a reparse point that stands for another name: a symbolic
// link, a junction. Other reparse points (a cloud file's placeholder, say) are the file system's
// own way of keeping a file, and the file is what they seem.
bool is_name_surrogate(HANDLE handle) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) return false;
    return (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(tag.ReparseTag);
}

// Opens `name` in `dir` for appending by the rules of open_log_file(); the error is why not.
Result<Destination> open_checked(const std::string& dir, const std::string& name) {
    const std::string folder = "the folder " + dir;
    // The folder itself, not what a reparse point in its place leads to. Not shared for deletion:
    // nobody can move it and put another in its place until the file is open.
    Handle folder_handle{CreateFileW(to_wide(dir).c_str(), FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)};
    if (folder_handle.handle == INVALID_HANDLE_VALUE)
        return Error{"cannot open " + folder + ": " + system_error_text(GetLastError())};
    if (is_name_surrogate(folder_handle.handle)) return Error{folder + " is a symbolic link or junction"};
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(folder_handle.handle, &info))
        return Error{"cannot read " + folder + ": " + system_error_text(GetLastError())};
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return Error{folder + " is not a folder"};

    // Appending access only: every write lands at the current end of the file. Shared for reading,
    // writing and deletion, so that the file can be read, renamed (rotated) or deleted while the
    // service runs, as on POSIX; the service then writes on into the renamed or deleted file. A
    // reparse point is opened as itself, never followed: a link is refused, any other kind opened
    // again the ordinary way.
    const std::wstring path = to_wide(join_path(dir, name));
    const auto open = [&path](DWORD flags) {
        return CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | flags, nullptr);
    };
    Handle file{open(FILE_FLAG_OPEN_REPARSE_POINT)};
    if (file.handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // A folder cannot be opened as a file: access is denied.
        const DWORD attributes = GetFileAttributesW(path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
            return Error{"it is not a regular file"};
        return Error{"cannot open it: " + system_error_text(error)};
    }
    if (is_name_surrogate(file.handle)) return Error{"it is a symbolic link"};
    if (!GetFileInformationByHandle(file.handle, &info))
        return Error{"cannot read it: " + system_error_text(GetLastError())};
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        CloseHandle(file.release());
        file.handle = open(0);
        if (file.handle == INVALID_HANDLE_VALUE)
            return Error{"cannot open it: " + system_error_text(GetLastError())};
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || GetFileType(file.handle) != FILE_TYPE_DISK)
        return Error{"it is not a regular file"};
    return file.release();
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

struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

// Why the folder or file that `info` describes ("it", "the folder logs") may not hold the log: it
// belongs to another user, or others may write to it. Nothing when it may.
std::optional<std::string> refusal(const struct stat& info, const std::string& subject) {
    if (info.st_uid != ::geteuid())
        return subject + " belongs to another user (uid " + std::to_string(info.st_uid) + ")";
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return subject + " is writable by group or others";
    return std::nullopt;
}

// Opens `name` in `dir` for appending by the rules of open_log_file(); the error is why not. The
// file is opened relative to the folder that was checked, whatever happens to the path meanwhile.
Result<Destination> open_checked(const std::string& dir, const std::string& name) {
    const std::string folder = "the folder " + dir;
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0)
        return Error{"cannot open " + folder + ": " + system_error_text(errno)};
#ifdef O_PATH
    int flags = O_PATH | O_DIRECTORY | O_CLOEXEC;  // needs no read permission
#else
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
    if (!S_ISLNK(info.st_mode))
        flags |= O_NOFOLLOW;  // and if one has taken its place meanwhile, the opening fails
    else if (info.st_uid != ::geteuid())
        return Error{folder + " is a symbolic link of another user (uid " + std::to_string(info.st_uid) +
                     ")"};
    Descriptor folder_fd{::open(dir.c_str(), flags)};
    if (folder_fd.fd < 0) return Error{"cannot open " + folder + ": " + system_error_text(errno)};
    if (::fstat(folder_fd.fd, &info) != 0)
        return Error{"cannot read " + folder + ": " + system_error_text(errno)};
    if (auto refused = refusal(info, folder)) return Error{*refused};

    // Not blocking: a FIFO in its place fails (ENXIO) instead of waiting for a reader. Never the
    // controlling terminal.
    Descriptor file{::openat(folder_fd.fd, name.c_str(),
                             O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                             0600)};
    if (file.fd < 0) {
        const int error = errno;
        if (error == ELOOP) return Error{"it is a symbolic link"};
        if (error == ENXIO || error == EISDIR) return Error{"it is not a regular file"};
        return Error{"cannot open it: " + system_error_text(error)};
    }
    if (::fstat(file.fd, &info) != 0) return Error{"cannot read it: " + system_error_text(errno)};
    if (!S_ISREG(info.st_mode)) return Error{"it is not a regular file"};
    if (auto refused = refusal(info, "it")) return Error{*refused};
    const int status_flags = ::fcntl(file.fd, F_GETFL);
    if (status_flags >= 0) ::fcntl(file.fd, F_SETFL, status_flags & ~O_NONBLOCK);
    return file.release();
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

}  // namespace platform
