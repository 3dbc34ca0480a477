#include "harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#ifndef VELK_BACKEND_PATH
#error "VELK_BACKEND_PATH must name the server binary"
#endif

namespace e2e {

namespace fs = std::filesystem;
using clock = std::chrono::steady_clock;

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "velk-e2e-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string system_path() {
    const char* p = std::getenv("PATH");
    return p ? p : "/usr/local/bin:/usr/bin:/bin";
}

std::string standin_path() {
    return std::string(VELK_STANDIN_BIN_DIR) + ":" + system_path();
}

bool under_wine() {
    return std::getenv("VELK_BACKEND_COMMAND") != nullptr;
}

std::string wine_path(const std::string& unix_path) {
    std::string path = "Z:" + unix_path;
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

namespace {

// The command that starts the server: VELK_BACKEND_PATH, or the words of VELK_BACKEND_COMMAND.
std::vector<std::string> server_command() {
    const char* command = std::getenv("VELK_BACKEND_COMMAND");
    if (command == nullptr) return {VELK_BACKEND_PATH};
    std::vector<std::string> words;
    std::istringstream split(command);
    for (std::string word; split >> word;) words.push_back(word);
    return words;
}

// A PATH as Wine's WINEPATH: each directory in Windows form, the stand-ins' swapped for the
// Windows stand-ins' (VELK_WINE_STANDIN_DIR).
std::string wine_path_list(const std::string& path) {
    const char* windows_standins = std::getenv("VELK_WINE_STANDIN_DIR");
    std::string list;
    std::istringstream entries(path);
    for (std::string dir; std::getline(entries, dir, ':');) {
        if (dir.empty()) continue;
        if (dir == VELK_STANDIN_BIN_DIR && windows_standins != nullptr) dir = windows_standins;
        list += (list.empty() ? "" : ";") + wine_path(dir);
    }
    return list;
}

}  // namespace

bool port_open(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

bool port_open_at(const std::string& address, int port) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        length = sizeof *v4;
    } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof *v6;
    } else {
        return false;
    }
    int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0;
    ::close(fd);
    return ok;
}

bool wait_port_open_at(const std::string& address, int port, std::chrono::milliseconds timeout) {
    for (auto until = clock::now() + timeout; clock::now() < until; std::this_thread::sleep_for(5ms))
        if (port_open_at(address, port)) return true;
    return false;
}

Server::Server(ServerOptions options) {
    if (options.cwd) {
        dir_ = *options.cwd;
    } else {
        own_dir_.emplace();
        dir_ = own_dir_->path();
    }
    // The port may still be held by a server of an earlier test that is being torn down.
    for (auto until = clock::now() + 5s;
         options.wait_until_serving && port_open(8765) && clock::now() < until;)
        std::this_thread::sleep_for(20ms);

    // Our environment, less what is set below: the first of two entries of a name would win. The
    // model service's address is the test's to give (a user's OLLAMA_HOST would move it).
    std::vector<std::string> replaced{"PATH=", "VELK_TEST_STATE=", "WINEPATH=", "OLLAMA_HOST="};
    for (const auto& e : options.env) replaced.push_back(e.substr(0, e.find('=') + 1));
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        if (std::none_of(replaced.begin(), replaced.end(),
                         [&](const std::string& name) { return entry.starts_with(name); }))
            env.emplace_back(entry);
    }
    const std::string path = options.path.value_or(standin_path());
    env.push_back("PATH=" + path);
    if (under_wine()) {
        env.push_back("WINEPATH=" + wine_path_list(path));
        env.push_back("VELK_TEST_STATE=" + wine_path(state_.path().string()));
    } else {
        env.push_back("VELK_TEST_STATE=" + state_.path().string());
    }
    for (auto& e : options.env) env.push_back(e);

    std::vector<std::string> args = server_command();
    args.insert(args.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::string out = (output_.path() / "stdout").string();
    std::string err = (output_.path() / "stderr").string();
    pid_ = fork();
    if (pid_ == 0) {
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int n = ::open("/dev/null", O_RDONLY);
        dup2(n, 0);
        dup2(o, 1);
        dup2(e, 2);
        if (::chdir(dir_.c_str()) != 0) _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    if (options.wait_until_serving) {
        for (auto until = clock::now() + 10s; clock::now() < until; std::this_thread::sleep_for(5ms)) {
            if (port_open(8765)) return;
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                throw std::runtime_error("server exited at start-up: " + stdout_text() + stderr_text() +
                                         log_text());
            }
        }
        throw std::runtime_error("server did not start serving");
    }
}

namespace {

// Under Wine, a program the server started can leave Wine's console host of its own behind, and
// that host keeps the sockets it was started with (a launched model service's port, say) after
// the program ends. Every process that carries this server's state folder in its environment
// belongs to this test: each is ended with the test.
void end_wine_processes_of(const std::string& state_entry) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::istringstream environment(read_file(entry.path() / "environ"));
        for (std::string variable; std::getline(environment, variable, '\0');) {
            if (variable == state_entry) {
                ::kill(std::stoi(name), SIGKILL);
                break;
            }
        }
    }
}

}  // namespace

Server::~Server() {
    if (pid_ > 0 && !exited_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    if (under_wine()) end_wine_processes_of("VELK_TEST_STATE=" + wine_path(state_.path().string()));
    if (auto report = sanitizer_report(stderr_text()); !report.empty())
        ADD_FAILURE() << "the server's standard error holds a sanitizer report:\n" << report;
}

std::string sanitizer_report(const std::string& text) {
    for (const char* marker : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                               "runtime error:", "WARNING: ThreadSanitizer", "ERROR: ThreadSanitizer"}) {
        auto at = text.find(marker);
        if (at == std::string::npos) continue;
        auto start = text.rfind('\n', at);
        return text.substr(start == std::string::npos ? 0 : start + 1, 4000);
    }
    return {};
}

std::string Server::stdout_text() const {
    return read_file(output_.path() / "stdout");
}
std::string Server::stderr_text() const {
    return read_file(output_.path() / "stderr");
}
std::string Server::log_text() const {
    return read_file(dir_ / "logs" / "velk-backend.log");
}

std::optional<int> Server::wait_exit(std::chrono::milliseconds timeout) {
    for (auto until = clock::now() + timeout; clock::now() < until; std::this_thread::sleep_for(5ms)) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
    }
    return std::nullopt;
}

bool Server::wait_log(const std::string& needle, std::chrono::milliseconds timeout) const {
    for (auto until = clock::now() + timeout; clock::now() < until; std::this_thread::sleep_for(10ms))
        if (log_text().find(needle) != std::string::npos) return true;
    return log_text().find(needle) != std::string::npos;
}

std::string error_of(std::string_view body) {
    boost::system::error_code ec;
    const boost::json::value value = boost::json::parse(body, ec);
    const auto* error = !ec && value.is_object() ? value.as_object().if_contains("error") : nullptr;
    if (error != nullptr && error->is_string()) return std::string(error->as_string());
    return "<no error: " + std::string(body) + ">";
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    for (auto until = clock::now() + timeout; clock::now() < until;) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

}  // namespace e2e
