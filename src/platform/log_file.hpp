#pragma once
// Opening a log file that no one else can point elsewhere, for appending: the service's own log
// (log.hpp) and the output of the programs it starts to run on their own (llm/ollama.cpp). A
// file past a size bound can be set aside as it is opened.

#include <cstdint>
#include <string>
#include <string_view>

#include "error.hpp"

namespace platform {

// The size past which a log file that the service bounds itself is set aside when it is opened:
// the bound logrotate keeps the service's own log within (maxsize in packaging/logrotate.conf).
inline constexpr std::uint64_t log_size_bound = std::uint64_t{10} << 20;

// An open log file, every write landing at its current end; closed when dropped.
class LogFile {
public:
#ifdef _WIN32
    using Native = void*;  // a HANDLE
#else
    using Native = int;  // a descriptor
#endif

    LogFile() = default;
    explicit LogFile(Native file) : file_(file) {}
    LogFile(LogFile&& other) noexcept : file_(other.release()) {}
    LogFile& operator=(LogFile&& other) noexcept;
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;
    ~LogFile();

    bool is_open() const {
        return file_ != closed();
    }
    Native native() const {
        return file_;
    }
    // Lets go of the file without closing it.
    Native release();

    // Writes all of `text` (one write, more only when the system takes part of it). A failure is
    // not reported: a log has nowhere to say so.
    void append(std::string_view text) const;

private:
#ifdef _WIN32
    static Native closed() {
        return reinterpret_cast<Native>(~std::uintptr_t{0});
    }  // INVALID_HANDLE_VALUE
#else
    static constexpr Native closed() {
        return -1;
    }
#endif
    Native file_ = closed();
};

// Writes all of `text` to `file` as LogFile::append() does (standard error too).
void write_all(LogFile::Native file, std::string_view text);

// Opens `name` in the folder `dir` (which must exist) for appending, by the rules of
// open_log_file() in log.hpp: created with permission 0600 if missing, never truncated, never a
// symbolic link followed nor a file or folder of another user's taken. The error says why not
// ("it is a symbolic link", "the folder logs is writable by group or others").
//
// With `rotate_past`, a file larger than that many bytes is first renamed to `name` + ".1" (in
// place of an earlier one) and a new file is opened in its place; where the rename fails, the
// file is appended to as it is. Writes through a descriptor that someone else holds (a program
// started earlier) go on into the renamed file.
Result<LogFile> open_log_for_append(const std::string& dir, const std::string& name,
                                    std::uint64_t rotate_past = 0);

}  // namespace platform
