#include "platform/image_file.hpp"

#include <algorithm>
#include <limits>
#include <system_error>

#include "client_text.hpp"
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

// The bytes to read: one past the limit, so that a file that grew beyond it is told apart.
std::uint64_t read_limit(std::uint64_t max_bytes) {
    return max_bytes == std::numeric_limits<std::uint64_t>::max() ? max_bytes : max_bytes + 1;
}

// The refusals that need no file-system call, and those of check_file(): its kind and size.
Status check_by_rules(const std::string& path, std::uint64_t max_bytes) {
    // A NUL byte would end the path early for the system: "x.png\0.txt" would name x.png.
    if (path.find('\0') != std::string::npos) return Error{"invalid image path"};
    if (file_status(path) == FileStatus::does_not_exist)
        return Error{"image file not found: " + quotable(path)};
    const FileCheck file = check_file(path);
    if (file.kind == FileKind::other) return Error{"not a regular file: " + quotable(path)};
    if (file.kind == FileKind::regular && file.size > max_bytes)
        return Error{"image too large: " + quotable(path)};
    return Status{};
}

#ifdef _WIN32

Error read_error(const std::string& path, DWORD error) {
    if (windows_file_status_of_error(error) == FileStatus::does_not_exist)
        return Error{"image file not found: " + quotable(path)};
    return Error{"cannot read image file: " + quotable(path) + ": " + system_error_text(error)};
}

struct Handle {
    HANDLE handle = INVALID_HANDLE_VALUE;
    ~Handle() {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
};

#else

Error read_error(const std::string& path, int error) {
    if (error == ENOENT || error == ENOTDIR) return Error{"image file not found: " + quotable(path)};
    return Error{"cannot read image file: " + quotable(path) + ": " +
                 system_error_text(static_cast<unsigned long>(error))};
}

struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

#endif

}  // namespace

#ifdef _WIN32

Result<CheckedFile> check_image_path(const std::string& path, std::uint64_t max_bytes) {
    if (Status checked = check_by_rules(path, max_bytes); !checked.ok()) return checked.error();
    return CheckedFile{};
}

Result<std::string> read_checked_image(const std::string& path, const CheckedFile&, std::uint64_t max_bytes) {
    // Shared for reading, writing and deletion: the client's own programs keep using the file.
    // Opening a directory needs FILE_FLAG_BACKUP_SEMANTICS, so one fails here.
    Handle file{CreateFileW(to_wide(path).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr)};
    if (file.handle == INVALID_HANDLE_VALUE) return read_error(path, GetLastError());
    // What was opened decides: a file on a disk, not a directory, a pipe or a character device.
    BY_HANDLE_FILE_INFORMATION information{};
    if (GetFileType(file.handle) != FILE_TYPE_DISK ||
        !GetFileInformationByHandle(file.handle, &information) ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return Error{"not a regular file: " + quotable(path)};
    const std::uint64_t size = (std::uint64_t{information.nFileSizeHigh} << 32) | information.nFileSizeLow;
    if (size > max_bytes) return Error{"image too large: " + quotable(path)};

    const std::uint64_t limit = read_limit(max_bytes);
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size + 1, limit)));
    std::size_t done = 0;
    for (;;) {
        if (done == bytes.size()) {
            if (bytes.size() >= limit) break;
            bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size() * 2, limit)));
        }
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        DWORD got = 0;
        if (!ReadFile(file.handle, bytes.data() + done, want, &got, nullptr))
            return read_error(path, GetLastError());
        if (got == 0) break;
        done += got;
    }
    if (done > max_bytes) return Error{"image too large: " + quotable(path)};
    bytes.resize(done);
    return bytes;
}

#else

Result<CheckedFile> check_image_path(const std::string& path, std::uint64_t max_bytes) {
    if (Status checked = check_by_rules(path, max_bytes); !checked.ok()) return checked.error();
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return read_error(path, errno);
    if (!S_ISREG(info.st_mode)) return Error{"not a regular file: " + quotable(path)};
    if (static_cast<std::uint64_t>(info.st_size) > max_bytes)
        return Error{"image too large: " + quotable(path)};
    return CheckedFile{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

Result<std::string> read_checked_image(const std::string& path, const CheckedFile& checked,
                                       std::uint64_t max_bytes) {
    // Should the path have become a FIFO or a terminal since it was checked, the open neither waits
    // for a writer nor makes a controlling terminal; the check on the open file then refuses it.
    Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
    if (file.fd < 0) return read_error(path, errno);
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) return read_error(path, errno);
    if (!S_ISREG(info.st_mode)) return Error{"not a regular file: " + quotable(path)};
    if (static_cast<std::uint64_t>(info.st_dev) != checked.device ||
        static_cast<std::uint64_t>(info.st_ino) != checked.inode)
        return Error{"image file replaced while being opened: " + quotable(path)};
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (size > max_bytes) return Error{"image too large: " + quotable(path)};

    // Read to the end, which may come later than the size said (the file grows) but never past
    // the limit.
    const std::uint64_t limit = read_limit(max_bytes);
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size + 1, limit)));
    std::size_t done = 0;
    for (;;) {
        if (done == bytes.size()) {
            if (bytes.size() >= limit) break;
            bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size() * 2, limit)));
        }
        const ssize_t got = ::read(file.fd, bytes.data() + done, bytes.size() - done);
        if (got < 0) {
            if (errno == EINTR) continue;
            return read_error(path, errno);
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    if (done > max_bytes) return Error{"image too large: " + quotable(path)};
    bytes.resize(done);
    return bytes;
}

#endif

Result<std::string> read_image_file(const std::string& path, std::uint64_t max_bytes) {
    Result<CheckedFile> checked = check_image_path(path, max_bytes);
    if (!checked.ok()) return checked.error();
    return read_checked_image(path, checked.value(), max_bytes);
}

}  // namespace platform
