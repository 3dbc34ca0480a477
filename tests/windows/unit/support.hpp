#pragma once
// Support for the Windows platform tests: a scratch directory, environment variables set for the
// length of a test, the child program velk-probe, and running a child to its end.

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/process.hpp"

namespace windows_test {

namespace fs = std::filesystem;

inline std::string utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

inline fs::path from_utf8(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

// A fresh directory below the temporary folder, removed with its contents afterwards.
struct ScratchDirectory {
    ScratchDirectory() {
        // Process ids are small and soon used again under Wine: the clock makes the name unique.
        static int serial = 0;
        path =
            fs::temp_directory_path() / ("velk-win-" + std::to_string(GetCurrentProcessId()) + "-" +
                                         std::to_string(GetTickCount64()) + "-" + std::to_string(++serial));
        fs::create_directories(path);
    }
    ~ScratchDirectory() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    std::string at(const std::string& relative) const { return utf8(path / from_utf8(relative)); }

    fs::path path;
};

// Sets (or, with no value, removes) an environment variable; puts the earlier state back after.
class EnvironmentVariable {
public:
    EnvironmentVariable(std::wstring name, std::optional<std::wstring> value) : name_(std::move(name)) {
        const DWORD size = GetEnvironmentVariableW(name_.c_str(), nullptr, 0);
        if (size > 0) {
            std::wstring saved(size, L'\0');
            saved.resize(GetEnvironmentVariableW(name_.c_str(), saved.data(), size));
            saved_ = saved;
        }
        SetEnvironmentVariableW(name_.c_str(), value ? value->c_str() : nullptr);
    }
    ~EnvironmentVariable() { SetEnvironmentVariableW(name_.c_str(), saved_ ? saved_->c_str() : nullptr); }
    EnvironmentVariable(const EnvironmentVariable&) = delete;
    EnvironmentVariable& operator=(const EnvironmentVariable&) = delete;

private:
    std::wstring name_;
    std::optional<std::wstring> saved_;
};

// velk-probe.exe, which lies beside the test program.
inline std::string probe_path() {
    wchar_t self[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
    return utf8(fs::path(std::wstring(self, length)).parent_path() / L"velk-probe.exe");
}

// Runs `program` to its end on an I/O context of its own.
inline Result<std::string> run(const std::string& program, std::vector<std::string> args,
                               std::vector<std::string> env_defaults = {}) {
    boost::asio::io_context io;
    std::optional<Result<std::string>> result;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            platform::RunOutcome run =
                co_await platform::run_and_collect(program, std::move(args), std::move(env_defaults));
            result.emplace(std::move(run.output));
        },
        boost::asio::detached);
    io.run();
    return std::move(*result);
}

inline Result<std::string> probe(std::vector<std::string> args, std::vector<std::string> env_defaults = {}) {
    return run(probe_path(), std::move(args), std::move(env_defaults));
}

// "success: " and the output, or the error's message.
inline std::string outcome(const Result<std::string>& result) {
    return result.ok() ? "success: " + result.value() : result.error().message;
}

}  // namespace windows_test
