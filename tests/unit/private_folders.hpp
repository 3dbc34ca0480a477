#pragma once
// Stand-in programs where the system's own programs live (/usr/bin, /usr/local/bin), for one
// look-up: a child process gets a mount namespace of its own in which each folder named is an
// empty tmpfs, puts empty executable files there and runs the look-up. Nothing outside the child
// sees them. Linux only; it needs the right to make a mount namespace (root, or unprivileged user
// namespaces), and tells when it has none.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace private_folders {

namespace detail {

inline bool write_proc(const char* path, const std::string& text) {
    std::ofstream file(path);
    file << text;
    file.flush();
    return static_cast<bool>(file);
}

// A mount namespace of this process's own in which no mount reaches the rest of the system; then
// an empty tmpfs on each folder.
inline bool enter(const std::vector<std::string>& folders) {
    if (::unshare(CLONE_NEWNS) != 0) {
        // Without the right to: a user namespace in which this user is root.
        const std::string uid = std::to_string(::getuid()), gid = std::to_string(::getgid());
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
        if (!write_proc("/proc/self/setgroups", "deny") ||
            !write_proc("/proc/self/uid_map", "0 " + uid + " 1") ||
            !write_proc("/proc/self/gid_map", "0 " + gid + " 1"))
            return false;
    }
    // Must hold before anything is mounted: a shared "/" would carry the mounts to the whole system.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    for (const std::string& folder : folders)
        if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "mode=0755") != 0) return false;
    return true;
}

}  // namespace detail

// What `look_up` returns in a child process that sees each of `folders` as an empty folder of its
// own, holding the empty executable `files` (paths inside those folders); nothing when the system
// grants no mount namespace.
inline std::optional<std::string> look_up_with(const std::vector<std::string>& folders,
                                               const std::vector<std::string>& files,
                                               const std::function<std::string()>& look_up) {
    constexpr int no_namespace = 77;
    int result_pipe[2];
    if (::pipe(result_pipe) != 0) return "<no pipe>";
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(result_pipe[0]);
        if (!detail::enter(folders)) ::_exit(no_namespace);
        for (const std::string& file : files) {
            const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0755);
            if (fd < 0) ::_exit(1);
            ::close(fd);
        }
        const std::string found = look_up();
        const bool written = ::write(result_pipe[1], found.data(), found.size()) == ssize_t(found.size());
        ::_exit(written ? 0 : 1);
    }
    ::close(result_pipe[1]);
    std::string found;
    char buffer[4096];
    for (ssize_t n; (n = ::read(result_pipe[0], buffer, sizeof buffer)) != 0;) {
        if (n > 0)
            found.append(buffer, static_cast<std::size_t>(n));
        else if (errno != EINTR)
            break;
    }
    ::close(result_pipe[0]);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return "<no child>";
    if (WIFEXITED(status) && WEXITSTATUS(status) == no_namespace) return std::nullopt;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<the child failed>";
    return found;
}

}  // namespace private_folders
