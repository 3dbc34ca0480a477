#include "platform/log_file.hpp"

#include <optional>
#include <utility>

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
#include <cstdio>
#endif

namespace platform {

LogFile& LogFile::operator=(LogFile&& other) noexcept {
    if (this != &other) {
        LogFile dropped(release());
        file_ = other.release();
    }
    return *this;
}

LogFile::Native LogFile::release() {
    return std::exchange(file_, closed());
}

void LogFile::append(std::string_view text) const {
    if (is_open()) write_all(file_, text);
}

namespace {

#ifdef _WIN32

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

// Opens the file `path` (in a folder already checked) for appending by the rules of
// open_log_file(), and tells its size; the error is why not.
Result<HANDLE> open_file(const std::wstring& path, std::uint64_t& size) {
    // Appending access only: every write lands at the current end of the file. Shared for reading,
    // writing and deletion, so that the file can be read, renamed (rotated) or deleted while the
    // service runs, as on POSIX; the service then writes on into the renamed or deleted file. A
    // reparse point is opened as itself, never followed: a link is refused, any other kind opened
    // again the ordinary way.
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
    BY_HANDLE_FILE_INFORMATION info{};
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
    size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    return file.release();
}

Result<HANDLE> open_checked(const std::string& dir, const std::string& name, std::uint64_t rotate_past) {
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

    const std::wstring path = to_wide(join_path(dir, name));
    std::uint64_t size = 0;
    Result<HANDLE> file = open_file(path, size);
    if (!file.ok() || rotate_past == 0 || size <= rotate_past) return file;
    // The name is renamed, not what it stands for: a link in its place (or at ".1") is moved or
    // replaced itself.
    CloseHandle(file.value());
    static_cast<void>(MoveFileExW(path.c_str(), (path + L".1").c_str(), MOVEFILE_REPLACE_EXISTING));
    return open_file(path, size);
}

#else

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

// Opens `name` in the checked folder `folder_fd` for appending by the rules of open_log_file(),
// and tells its size; the error is why not.
Result<int> open_file(int folder_fd, const std::string& name, std::uint64_t& size) {
    // Not blocking: a FIFO in its place fails (ENXIO) instead of waiting for a reader. Never the
    // controlling terminal.
    Descriptor file{::openat(folder_fd, name.c_str(),
                             O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                             0600)};
    if (file.fd < 0) {
        const int error = errno;
        if (error == ELOOP) return Error{"it is a symbolic link"};
        if (error == ENXIO || error == EISDIR) return Error{"it is not a regular file"};
        return Error{"cannot open it: " + system_error_text(error)};
    }
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) return Error{"cannot read it: " + system_error_text(errno)};
    if (!S_ISREG(info.st_mode)) return Error{"it is not a regular file"};
    if (auto refused = refusal(info, "it")) return Error{*refused};
    const int status_flags = ::fcntl(file.fd, F_GETFL);
    if (status_flags >= 0) ::fcntl(file.fd, F_SETFL, status_flags & ~O_NONBLOCK);
    size = static_cast<std::uint64_t>(info.st_size);
    return file.release();
}

// The file is opened relative to the folder that was checked, whatever happens to the path
// meanwhile.
Result<int> open_checked(const std::string& dir, const std::string& name, std::uint64_t rotate_past) {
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

    std::uint64_t size = 0;
    Result<int> file = open_file(folder_fd.fd, name, size);
    if (!file.ok() || rotate_past == 0 || size <= rotate_past) return file;
    // The name is renamed, not what it stands for (a link at ".1" is replaced itself); in the
    // folder that was checked, which no one else may write to.
    ::close(file.value());
    static_cast<void>(::renameat(folder_fd.fd, name.c_str(), folder_fd.fd, (name + ".1").c_str()));
    return open_file(folder_fd.fd, name, size);
}

#endif

}  // namespace

#ifdef _WIN32

LogFile::~LogFile() {
    if (is_open()) CloseHandle(file_);
}

void write_all(LogFile::Native file, std::string_view text) {
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        DWORD written = 0;
        const DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
        if (!WriteFile(file, data, chunk, &written, nullptr) || written == 0) return;
        data += written;
        left -= written;
    }
}

#else

LogFile::~LogFile() {
    if (is_open()) ::close(file_);
}

void write_all(LogFile::Native file, std::string_view text) {
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t written = ::write(file, data, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        data += written;
        left -= static_cast<size_t>(written);
    }
}

#endif

Result<LogFile> open_log_for_append(const std::string& dir, const std::string& name,
                                    std::uint64_t rotate_past) {
    auto file = open_checked(dir, name, rotate_past);
    if (!file.ok()) return file.error();
    return LogFile(file.value());
}

}  // namespace platform
