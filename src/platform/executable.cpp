#include "platform/executable.hpp"

#include <algorithm>
#include <vector>

#include "ascii.hpp"
#include "platform/environment.hpp"
#include "platform/file_system.hpp"
#include "platform/paths.hpp"

#ifdef _WIN32
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "platform/wide.hpp"
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace platform {

namespace {

#ifdef _WIN32

// "C:\dir" or "\\server\share"; "\dir" and "C:dir" depend on the current drive or directory.
bool is_absolute(const std::string& dir) {
    if (dir.size() >= 3 && std::isalpha(static_cast<unsigned char>(dir[0])) && dir[1] == ':' &&
        is_separator(dir[2])) {
        return true;
    }
    return dir.size() >= 2 && is_separator(dir[0]) && is_separator(dir[1]);
}

// PATH entries split on ';'; a double-quoted stretch may hold ';' and its quotes are dropped.
std::vector<std::string> split_path_list(const std::string& list) {
    std::vector<std::string> entries(1);
    bool quoted = false;
    for (char c : list) {
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ';' && !quoted) {
            entries.emplace_back();
        } else {
            entries.back().push_back(c);
        }
    }
    return entries;
}

// The PATHEXT extensions in lower case, each with its leading dot, less those of files that
// Windows would not start directly.
std::vector<std::string> executable_extensions() {
    std::string list = get_env("PATHEXT");
    if (list.empty()) list = ".com;.exe;.bat;.cmd";
    std::vector<std::string> extensions;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(';', start);
        if (end == std::string::npos) end = list.size();
        std::string extension = ascii::lower(list.substr(start, end - start));
        if (!extension.empty()) {
            if (extension[0] != '.') extension.insert(extension.begin(), '.');
            if (windows_starts_directly(extension)) extensions.push_back(std::move(extension));
        }
        start = end + 1;
    }
    return extensions;
}

bool is_regular_file(const std::string& path) {
    const std::u8string utf8(path.begin(), path.end());
    std::error_code error;
    return std::filesystem::is_regular_file(std::filesystem::path(utf8), error);
}

// `file` as it is when its extension is one of `extensions`, then `file` with each of them (whose
// names all pass windows_starts_directly()).
std::string find_with_extensions(const std::string& file, const std::vector<std::string>& extensions) {
    const size_t dot = file.find_last_of(".\\/:");
    if (dot != std::string::npos && file[dot] == '.') {
        const std::string extension = ascii::lower(file.substr(dot));
        if (std::find(extensions.begin(), extensions.end(), extension) != extensions.end() &&
            is_regular_file(file)) {
            return file;
        }
    }
    for (const std::string& extension : extensions) {
        if (is_regular_file(file + extension)) return file + extension;
    }
    return {};
}

}  // namespace

std::string look_path(std::string_view name) {
    if (name.empty()) return {};
    const std::string file(name);
    const std::vector<std::string> extensions = executable_extensions();
    if (file.find_first_of(":\\/") != std::string::npos) return find_with_extensions(file, extensions);
    for (const std::string& dir : split_path_list(get_env("PATH"))) {
        if (!is_absolute(dir)) continue;
        const std::string candidate = is_separator(dir.back()) ? dir + file : dir + '\\' + file;
        std::string found = find_with_extensions(candidate, extensions);
        if (!found.empty()) return found;
    }
    return {};
}

std::string own_program_folder() {
    std::wstring path(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0 || length >= path.size()) return {};
    path.resize(length);
    const std::size_t end = path.find_last_of(L"\\/");
    if (end == std::wstring::npos) return {};
    return to_utf8(std::wstring_view(path).substr(0, end));
}

bool is_program_file(const std::string& path) {
    return is_regular_file(path);
}

#else

// A regular file (after following symbolic links) with any execute bit set.
bool is_executable_file(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

}  // namespace

std::string own_program_folder() {
    std::string path(4096, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= path.size()) return {};
    path.resize(static_cast<std::size_t>(length));
    const std::size_t end = path.rfind('/');
    if (end == std::string::npos) return {};
    return path.substr(0, end == 0 ? 1 : end);
}

bool is_program_file(const std::string& path) {
    return is_executable_file(path);
}

std::string look_path(std::string_view name) {
    if (name.empty()) return {};
    const std::string file(name);
    // A name with a slash in it is a path already and is not searched for.
    if (file.find('/') != std::string::npos) return is_executable_file(file) ? file : std::string();
    const std::string list = get_env("PATH");
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        const std::string dir = list.substr(start, end - start);
        start = end + 1;
        // Empty and relative entries would resolve through the working directory.
        if (dir.empty() || dir[0] != '/') continue;
        const std::string candidate = dir.back() == '/' ? dir + file : dir + '/' + file;
        if (is_executable_file(candidate)) return candidate;
    }
    return {};
}

#endif

bool windows_starts_directly(std::string_view path) {
    while (!path.empty() && (path.back() == '.' || path.back() == ' ')) path.remove_suffix(1);
    const size_t dot = path.find_last_of(".\\/:");
    if (dot == std::string_view::npos || path[dot] != '.') return false;
    const std::string_view extension = path.substr(dot);
    return ascii::iequals(extension, ".exe") || ascii::iequals(extension, ".com");
}

WindowsFolders windows_folders() {
    return {get_env("USERNAME"), get_env("LOCALAPPDATA"), get_env("ProgramFiles")};
}

void add_windows_candidate(std::vector<std::string>& list, std::string_view folder, std::string_view below) {
    if (folder.empty()) return;
    std::string path(folder);
    if (path.back() != '\\' && path.back() != '/') path.push_back('\\');
    path.append(below);
    if (std::ranges::none_of(list, [&](const std::string& known) { return ascii::iequals(known, path); }))
        list.push_back(std::move(path));
}

std::string first_existing(std::span<const std::string> candidates) {
    for (const std::string& candidate : candidates) {
        if (file_status(candidate) == FileStatus::exists) return candidate;
    }
    return {};
}

}  // namespace platform
