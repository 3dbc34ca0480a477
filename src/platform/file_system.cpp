#include "platform/file_system.hpp"

#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/paths.hpp"

#ifdef _WIN32
#include <windows.h>

#include "platform/wide.hpp"
#else
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#endif

namespace platform {

namespace {

#ifdef _WIN32

constexpr char separator = '\\';

bool is_directory(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(to_wide(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

void make_one_directory(const std::string& path, unsigned) {
    CreateDirectoryW(to_wide(path).c_str(), nullptr);
}

#else

constexpr char separator = '/';

bool is_directory(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

void make_one_directory(const std::string& path, unsigned mode) {
    ::mkdir(path.c_str(), static_cast<mode_t>(mode));
}

#endif

}  // namespace

#ifdef _WIN32

FileStatus file_status(const std::string& path) {
    // The system reports an empty path as "path not found".
    if (path.empty()) return FileStatus::does_not_exist;
    const std::wstring wide = to_wide(path);
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) {
        const DWORD error = GetLastError();
        if (error != ERROR_SHARING_VIOLATION) return windows_file_status_of_error(error);
        // A file that is open without sharing (such as the page file): its directory entry tells.
        WIN32_FIND_DATAW found;
        const HANDLE search = FindFirstFileW(wide.c_str(), &found);
        if (search == INVALID_HANDLE_VALUE) return windows_file_status_of_error(GetLastError());
        FindClose(search);
        return FileStatus::exists;
    }
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return FileStatus::exists;
    // A symbolic link or junction: what it leads to decides.
    const HANDLE target = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (target == INVALID_HANDLE_VALUE) return windows_file_status_of_error(GetLastError());
    CloseHandle(target);
    return FileStatus::exists;
}

bool change_directory(const std::string& path) {
    return !path.empty() && SetCurrentDirectoryW(to_wide(path).c_str()) != 0;
}

#else

FileStatus file_status(const std::string& path) {
    if (path.empty()) return FileStatus::does_not_exist;
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) return FileStatus::exists;
    return (errno == ENOENT || errno == ENOTDIR) ? FileStatus::does_not_exist : FileStatus::other_failure;
}

bool change_directory(const std::string& path) {
    return ::chdir(path.c_str()) == 0;
}

#endif

FileStatus windows_file_status_of_error(unsigned long code) {
    constexpr unsigned long file_not_found = 2;           // ERROR_FILE_NOT_FOUND
    constexpr unsigned long path_not_found = 3;           // ERROR_PATH_NOT_FOUND
    constexpr unsigned long network_path_not_found = 53;  // ERROR_BAD_NETPATH
    return code == file_not_found || code == path_not_found || code == network_path_not_found
               ? FileStatus::does_not_exist
               : FileStatus::other_failure;
}

bool make_directories(const std::string& path, unsigned mode) {
    if (path.empty()) return false;
    if (is_directory(path)) return true;
    // Make every prefix that ends before a separator, then the whole path. A prefix that cannot
    // be made (it exists, or is a root or drive) is passed over: the final check decides.
    for (size_t end = 1; end < path.size(); ++end) {
        if (is_separator(path[end]) && !is_separator(path[end - 1])) {
            make_one_directory(path.substr(0, end), mode);
        }
    }
    make_one_directory(path, mode);
    return is_directory(path);
}

std::string join_path(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    if (is_separator(a.back())) return a + b;
    std::string joined;
    joined.reserve(a.size() + 1 + b.size());
    joined.append(a).push_back(separator);
    joined.append(b);
    return joined;
}

#ifdef _WIN32

FileCheck check_file(const std::string& path) {
    std::error_code ec;
    const std::filesystem::path native(std::u8string(path.begin(), path.end()));
    const auto status = std::filesystem::status(native, ec);
    if (ec) return {};
    if (!std::filesystem::is_regular_file(status)) return {FileKind::other, 0};
    const auto size = std::filesystem::file_size(native, ec);
    if (ec) return {};
    return {FileKind::regular, static_cast<std::uint64_t>(size)};
}

#else

namespace {

// Whether `path` goes through a name for the reading process's own descriptors.
bool names_own_descriptors(const std::string& path) {
    std::error_code ec;
    std::filesystem::path full = std::filesystem::path(path).is_absolute()
                                     ? std::filesystem::path(path)
                                     : std::filesystem::current_path(ec) / path;
    const std::string normal = full.lexically_normal().string();
    for (std::string_view own :
         {"/proc/self", "/proc/thread-self", "/dev/fd", "/dev/stdin", "/dev/stdout", "/dev/stderr"}) {
        if (normal == own || (normal.starts_with(own) && normal[own.size()] == '/')) return true;
    }
    return false;
}

FileCheck from_stat(const struct stat& info) {
    if (!S_ISREG(info.st_mode)) return {FileKind::other, 0};
    return {FileKind::regular, static_cast<std::uint64_t>(info.st_size)};
}

}  // namespace

FileCheck check_file(const std::string& path) {
    if (names_own_descriptors(path)) return {FileKind::other, 0};
    // The status alone, never an open: opening a device runs its driver (a watchdog starts, a
    // serial line changes), and a FIFO's open wakes its writer. Links are followed.
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) return from_stat(info);
    return {};
}

#endif

}  // namespace platform
