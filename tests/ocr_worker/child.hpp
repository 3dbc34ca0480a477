#pragma once
// A child program on pipes, for the OCR worker's tests: blocking reads bounded in time, a
// process group of its own, an optional address-space cap set before it runs. (The service
// starts its workers through the platform layer; this is the tests' own small stand-in.)

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace test_child {

using Clock = std::chrono::steady_clock;

struct Child {
    pid_t pid = -1;
    int input = -1;   // its standard input
    int output = -1;  // its standard output
    int errors = -1;  // its standard error

    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    Child(Child&& other) noexcept { *this = std::move(other); }
    Child& operator=(Child&& other) noexcept {
        std::swap(pid, other.pid);
        std::swap(input, other.input);
        std::swap(output, other.output);
        std::swap(errors, other.errors);
        return *this;
    }
    ~Child() {
        close_input();
        for (int fd : {output, errors})
            if (fd >= 0) ::close(fd);
        if (pid > 0) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    void close_input() {
        if (input >= 0) ::close(input);
        input = -1;
    }

    // Writes all of `bytes`; false when the child has stopped reading.
    bool write(std::string_view bytes) const {
        while (!bytes.empty()) {
            const ssize_t n = ::write(input, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Exactly `size` bytes of its output, or nothing when it ends first or `within` passes.
    std::optional<std::string> read(std::size_t size, std::chrono::milliseconds within) const {
        std::string bytes;
        const auto deadline = Clock::now() + within;
        while (bytes.size() < size) {
            pollfd ready{output, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
                return std::nullopt;
            char buffer[65536];
            const ssize_t n = ::read(output, buffer, std::min(sizeof buffer, size - bytes.size()));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::nullopt;
            bytes.append(buffer, static_cast<std::size_t>(n));
        }
        return bytes;
    }

    // Its wait status once it has ended, or nothing when `within` passes first.
    std::optional<int> wait(std::chrono::milliseconds within) {
        const auto deadline = Clock::now() + within;
        for (;;) {
            int status = 0;
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                pid = -1;
                return status;
            }
            if (Clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    // Everything it has written to standard error (after it has ended).
    std::string error_text() const {
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = ::read(errors, buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(n));
        return text;
    }
};

// The path of `program` along PATH (unchanged when it names a folder), found before the fork: the
// child of a threaded process calls nothing but system calls.
inline std::string find_program(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "";
    while (!rest.empty()) {
        const std::size_t end = rest.find(':');
        const std::string candidate = std::string(rest.substr(0, end)) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    return program;
}

// Starts `program` with `args` on pipes, with `env` added to this process's environment, in a
// process group of its own; with `address_space` its address space is capped. Nothing when it
// cannot be started.
inline std::optional<Child> start(const std::string& program, const std::vector<std::string>& args,
                                  const std::vector<std::string>& env = {}, std::uint64_t address_space = 0) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        return {};
    const std::string file = find_program(program);
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text(env);
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    // fork rather than posix_spawn: the cap is set in the child, between the two.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        if (address_space != 0) {
            const rlimit cap{address_space, address_space};
            if (::setrlimit(RLIMIT_AS, &cap) != 0) ::_exit(126);
        }
        ::execve(file.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    Child child;
    child.input = in[1];
    child.output = out[0];
    child.errors = err[0];
    if (pid < 0) return {};
    ::setpgid(pid, pid);
    child.pid = pid;
    return child;
}

// A program run to its end with `input` on its standard input: its exit status (-1 when a
// signal ended it) and its standard output.
struct Run {
    int status = -1;
    std::string output;
};
inline std::optional<Run> run(const std::string& program, const std::vector<std::string>& args,
                              const std::vector<std::string>& env, const std::string& input,
                              std::chrono::milliseconds within) {
    std::optional<Child> child = start(program, args, env);
    if (!child) return {};
    std::thread writer([&] {
        child->write(input);
        child->close_input();
    });
    Run run;
    const auto deadline = Clock::now() + within;
    for (;;) {
        pollfd ready{child->output, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[65536];
        const ssize_t n = ::read(child->output, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        run.output.append(buffer, static_cast<std::size_t>(n));
    }
    if (Clock::now() >= deadline) ::kill(-child->pid, SIGKILL);
    const std::optional<int> status = child->wait(within);
    writer.join();
    if (!status) return {};
    run.status = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    return run;
}

}  // namespace test_child
