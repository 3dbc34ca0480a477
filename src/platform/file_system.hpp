#pragma once
// File-system operations of start-up and of the text extractor.

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

enum class FileStatus {
    exists,          // the status query succeeded
    does_not_exist,  // POSIX: ENOENT or ENOTDIR; Windows: file, path or network path not found
    other_failure,   // any other failure (access denied, invalid name, ...)
};

// Queries the status of `path`, following symbolic links (an empty path does not exist).
FileStatus file_status(const std::string& path);

// What a path names, for a program that will read it as a file: a regular file (with its size),
// or something else (a directory, a device, a FIFO, a socket, or on POSIX one of the reader's own
// descriptors such as /proc/self/fd/1, which names another file for each process), or unknown
// (it cannot be queried: access denied, gone meanwhile). Symbolic links are followed; the path is
// only queried, never opened.
enum class FileKind { regular, other, unknown };
struct FileCheck {
    FileKind kind = FileKind::unknown;
    std::uint64_t size = 0;  // for a regular file
};
FileCheck check_file(const std::string& path);

// The Windows reading of a failed status query's system error code: file not found (2), path not
// found (3) and network path not found (53) mean "does not exist", every other code another
// failure. Available on every platform so that the rule can be checked anywhere.
FileStatus windows_file_status_of_error(unsigned long code);

// Changes the working directory; returns false on failure.
bool change_directory(const std::string& path);

// Makes `path` and any missing parents, on POSIX with the permission `mode` (before the umask; on
// Windows they have their parent's); true when the directory exists afterwards.
bool make_directories(const std::string& path, unsigned mode = 0755);

// The platform's path separator joining two names ("logs" and "x.log" -> "logs/x.log").
std::string join_path(const std::string& a, const std::string& b);

}  // namespace platform
