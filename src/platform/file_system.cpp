#include "platform/file_system.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace platform {

namespace {

#ifdef _WIN32

constexpr char separator = '\\';

bool is_separator(char c) { return c == '\\' || c == '/'; }

std::wstring to_wide(const std::string& text) {
    if (text.empty()) return {};
    const int length = static_cast<int>(text.size());
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
    std::wstring wide(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), length, wide.data(), size);
    return wide;
}

bool is_directory(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(to_wide(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

void make_one_directory(const std::string& path) { CreateDirectoryW(to_wide(path).c_str(), nullptr); }

#else

constexpr char separator = '/';

bool is_separator(char c) { return c == '/'; }

bool is_directory(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

void make_one_directory(const std::string& path) { ::mkdir(path.c_str(), 0755); }

#endif

}  // namespace

#ifdef _WIN32

FileStatus file_status(const std::string& path) {
    // The system reports an empty path as "path not found".
    if (path.empty()) return FileStatus::does_not_exist;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (GetFileAttributesExW(to_wide(path).c_str(), GetFileExInfoStandard, &data)) {
        return FileStatus::exists;
    }
    switch (GetLastError()) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_BAD_NETPATH:
            return FileStatus::does_not_exist;
        default:
            return FileStatus::other_failure;
    }
}

bool change_directory(const std::string& path) {
    return !path.empty() && SetCurrentDirectoryW(to_wide(path).c_str()) != 0;
}

#else

FileStatus file_status(const std::string& path) {
    if (path.empty()) return FileStatus::does_not_exist;
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) return FileStatus::exists;
    return (errno == ENOENT || errno == ENOTDIR) ? FileStatus::does_not_exist
                                                 : FileStatus::other_failure;
}

bool change_directory(const std::string& path) { return ::chdir(path.c_str()) == 0; }

#endif

bool make_directories(const std::string& path) {
    if (path.empty()) return false;
    if (is_directory(path)) return true;
    // Make every prefix that ends before a separator, then the whole path. A prefix that cannot
    // be made (it exists, or is a root or drive) is passed over: the final check decides.
    for (size_t end = 1; end < path.size(); ++end) {
        if (is_separator(path[end]) && !is_separator(path[end - 1])) {
            make_one_directory(path.substr(0, end));
        }
    }
    make_one_directory(path);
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

}  // namespace platform
