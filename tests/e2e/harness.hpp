#pragma once
// End-to-end test support: the real server binary started in a temporary working directory, and
// raw HTTP spoken to it over loopback.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http_client.hpp"

namespace e2e {

using namespace std::chrono_literals;

// A fresh temporary directory, removed with its contents on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& p);
// The bytes of a small image the service takes (tests/fixtures/hello-small.png, 181 bytes, the
// word "Hello"), for a stand-in Tesseract that does not look at them.
std::string test_image();
void write_file(const std::filesystem::path& p, std::string_view bytes);

// The OCR engine of every server a test starts, unless its arguments name one: VELK_TEST_OCR_ENGINE
// ("worker" or "cli"; when unset, the automatic choice) where its PATH is system_path() (the real
// Tesseract), else "cli" (a stand-in's text is no worker's).
struct ServerOptions {
    std::vector<std::string> args{};             // after the program path
    std::vector<std::string> env{};              // extra "NAME=value" entries (override)
    std::optional<std::string> path{};           // PATH for the server (default: stand-ins first)
    std::optional<std::filesystem::path> cwd{};  // default: a fresh temporary directory
    bool wait_until_serving = true;              // wait until port 8765 accepts connections
    // Under Wine, whose connection table names no owning process, the service cannot tell users
    // apart: it says so on standard error and in the log at every start and serves everyone. The
    // harness passes --allow-other-users there (nothing else changes) unless this is set.
    bool user_check_under_wine = false;
};

// build/velk-backend running as a child process. Before it starts, no program outside the test
// may listen on the model service's port 11434 (nor, when waiting until it serves, on 8765); it
// serves once every listener on 8765 is its own. On destruction it is killed and reaped, and so is
// every process it started (all carry its VELK_TEST_STATE): the running test fails if one of them
// is not gone in time, or if the server reported a sanitizer finding.
class Server {
public:
    explicit Server(ServerOptions options = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    int pid() const { return pid_; }
    const std::filesystem::path& dir() const { return dir_; }  // its start directory
    // The directory the stand-ins read their scripts from and record into (VELK_TEST_STATE).
    const std::filesystem::path& state() const { return state_.path(); }
    std::string stdout_text() const;
    std::string stderr_text() const;
    std::string log_text() const;  // <dir>/logs/velk-backend.log
    // Waits for the process to exit; its exit status, or nothing on time-out.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    // Waits until `pred(log_text())` holds.
    bool wait_log(const std::string& needle, std::chrono::milliseconds timeout = 5s) const;

private:
    // Kills the server and whatever it started, and reaps them; those still there afterwards.
    std::vector<int> end();
    // The sockets the server's processes hold.
    std::vector<unsigned long> server_sockets() const;

    std::optional<TempDir> own_dir_;
    TempDir state_;
    TempDir output_;
    std::filesystem::path dir_;
    std::string state_entry_;  // "VELK_TEST_STATE=..." as the server's environment holds it
    int pid_ = -1;
    bool exited_ = false;
};

// The first sanitizer report (AddressSanitizer, LeakSanitizer, UndefinedBehaviorSanitizer,
// ThreadSanitizer) in `text`, from its first line on; empty when there is none. ~Server() fails
// the running test when the server's standard error holds one.
std::string sanitizer_report(const std::string& text);

// The default PATH for the server: the stand-in programs first, then the system's.
std::string standin_path();
// The system's PATH without the stand-ins.
std::string system_path();
// The languages the system's Tesseract lists (`tesseract --list-langs` on system_path()), in its
// order; none when it cannot be run.
std::vector<std::string> installed_tesseract_languages();

// Running against the Windows build under Wine (tests/windows/CMakeLists.txt): VELK_BACKEND_COMMAND
// holds the command that starts the server in place of VELK_BACKEND_PATH (words split at blanks,
// e.g. "/usr/lib/wine/wine64 /x/build-windows/velk-backend.exe"), VELK_WINE_STANDIN_DIR the
// directory of the Windows stand-ins. Wine takes no PATH from Unix: the server's PATH reaches it
// as WINEPATH, in Windows form, with the stand-ins' directory swapped for the Windows one; the
// server gets VELK_TEST_STATE in Windows form too.
bool under_wine();
// A Unix path as Wine names it: "/tmp/x" is "Z:\tmp\x".
std::string wine_path(const std::string& unix_path);

// True when something accepts connections at 127.0.0.1:<port>.
bool port_open(int port);
// The same at an IPv4 or IPv6 address ("127.0.0.2", "::1"); and waiting until it does.
bool port_open_at(const std::string& address, int port);
bool wait_port_open_at(const std::string& address, int port, std::chrono::milliseconds timeout = 5s);

// The "error" member of a JSON reply body, or "<no error: BODY>" when it has none.
std::string error_of(std::string_view body);

// Polls `condition` until it holds or `timeout` has passed; whether it held.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 20s);

}  // namespace e2e
