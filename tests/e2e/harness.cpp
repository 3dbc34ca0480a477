#include "harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "process_holdings.hpp"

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

std::string test_image() {
    return read_file(fs::path(VELK_FIXTURES_DIR) / "hello-small.png");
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

std::vector<std::string> installed_tesseract_languages() {
    std::string listing;
    if (FILE* list = ::popen("tesseract --list-langs 2>/dev/null", "r")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, list)) > 0;) listing.append(buffer, n);
        ::pclose(list);
    }
    // A header line ("List of available languages in ..."), then one name a line.
    std::vector<std::string> names;
    std::istringstream lines(listing);
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line))
        if (!line.empty()) names.push_back(line);
    return names;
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

namespace {

constexpr int service_port = 8765;
constexpr int model_port = 11434;

// The VELK_TEST_STATE entries of the servers alive in this test process. Every process a server
// starts inherits its environment, so whatever carries one of them belongs to this test.
std::vector<std::string>& live_states() {
    static std::vector<std::string> states;
    return states;
}

// Under Wine, a socket is the Wine server's: a Windows program's listener is a descriptor of the
// wineserver of its prefix, not of the program's own process. That server works in the folder
// Wine names after the prefix's device and inode ("server-<dev>-<inode>", in hexadecimal). The
// prefix's Wine session is the test run's own (tests/windows/wine-session.sh).
std::vector<int> wine_servers() {
    const char* prefix = std::getenv("WINEPREFIX");
    struct stat folder {};
    if (!under_wine() || prefix == nullptr || ::stat(prefix, &folder) != 0) return {};
    std::ostringstream name;
    name << "/server-" << std::hex << folder.st_dev << "-" << folder.st_ino;
    std::vector<int> servers;
    for (int pid : process_ids())
        if (working_directory(pid).ends_with(name.str())) servers.push_back(pid);
    return servers;
}

bool started_by_this_test(int pid) {
    for (const auto& state : live_states()) {
        const auto carriers = processes_with_environment(state);
        if (std::find(carriers.begin(), carriers.end(), pid) != carriers.end()) return true;
    }
    const auto servers = wine_servers();
    return std::find(servers.begin(), servers.end(), pid) != servers.end();
}

bool foreign_model_service() {
    const auto own = socket_inodes(::getpid());  // a stand-in in this process, the usual case
    for (unsigned long socket : listening_sockets(model_port)) {
        if (std::find(own.begin(), own.end(), socket) != own.end()) continue;
        const auto holders = socket_holders(socket);
        if (std::none_of(holders.begin(), holders.end(), started_by_this_test)) return true;
    }
    return false;
}

// A model service that this test did not start (one left by an earlier test, or the machine's
// own) would answer the server in place of the test's stand-in, or of none: the test stops here.
// (One of an earlier test may take a moment to close, under Wine say.)
void require_no_foreign_model_service() {
    for (auto until = clock::now() + 2s; foreign_model_service() && clock::now() < until;)
        std::this_thread::sleep_for(20ms);
    if (foreign_model_service())
        throw std::runtime_error("port " + std::to_string(model_port) + " is held by " +
                                 listener_owners(model_port) +
                                 ", which this test did not start: a model service the test does "
                                 "not control would answer the server");
}

}  // namespace

Server::Server(ServerOptions options) {
    if (options.cwd) {
        dir_ = *options.cwd;
    } else {
        own_dir_.emplace();
        dir_ = own_dir_->path();
    }
    state_entry_ =
        "VELK_TEST_STATE=" + (under_wine() ? wine_path(state_.path().string()) : state_.path().string());
    // What the server starts and leaves behind when it is killed comes to this process, which
    // can then reap it (see end()).
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);

    require_no_foreign_model_service();
    if (options.wait_until_serving) {
        // The port may still be held by a server of an earlier test that is being torn down;
        // anything else that listens there would be taken for the server under test.
        for (auto until = clock::now() + 5s;
             !listening_sockets(service_port).empty() && clock::now() < until;)
            std::this_thread::sleep_for(20ms);
        if (!listening_sockets(service_port).empty())
            throw std::runtime_error("port " + std::to_string(service_port) + " is held by " +
                                     listener_owners(service_port) +
                                     " before the server starts: the tests need it free");
    }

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
    if (under_wine()) env.push_back("WINEPATH=" + wine_path_list(path));
    env.push_back(state_entry_);
    for (auto& e : options.env) env.push_back(e);

    std::vector<std::string> args = server_command();
    args.insert(args.end(), options.args.begin(), options.args.end());
    // The OCR engine, unless the test names one: a server that reads with the system's Tesseract
    // gets VELK_TEST_OCR_ENGINE ("worker" or "cli"; the automatic choice when it is unset); any
    // other the command line alone, as a stand-in's text is no worker's (the automatic choice
    // would start a worker once only to find that it does not read as the stand-in does).
    if (under_wine() && !options.user_check_under_wine &&
        std::find(args.begin(), args.end(), "--allow-other-users") == args.end())
        args.push_back("--allow-other-users");
    const bool engine_named = std::find(args.begin(), args.end(), "--ocr-engine") != args.end();
    const char* engine = std::getenv("VELK_TEST_OCR_ENGINE");
    std::string chosen = path != system_path() ? "cli" : engine != nullptr ? engine : "";
    if (!engine_named && !chosen.empty() && !under_wine()) {
        args.push_back("--ocr-engine");
        args.push_back(chosen);
    }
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
    live_states().push_back(state_entry_);
    if (!options.wait_until_serving) return;
    // Serving means: every listener on the port is the server's own, and it accepts connections.
    // A listener of anyone else is never spoken to.
    std::string failure = "the server did not start serving";
    for (auto until = clock::now() + 10s; clock::now() < until; std::this_thread::sleep_for(5ms)) {
        const auto listeners = listening_sockets(service_port);
        const auto ours = server_sockets();
        const bool all_ours = std::all_of(listeners.begin(), listeners.end(), [&](unsigned long socket) {
            return std::find(ours.begin(), ours.end(), socket) != ours.end();
        });
        if (!all_ours) {
            failure = "port " + std::to_string(service_port) + " is held by " +
                      listener_owners(service_port) + ", not by the server this test started (pid " +
                      std::to_string(pid_) + ")";
            break;
        }
        if (!listeners.empty() && port_open(service_port)) return;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;
            failure = "server exited at start-up: " + stdout_text() + stderr_text() + log_text();
            break;
        }
    }
    end();
    throw std::runtime_error(failure);
}

std::vector<unsigned long> Server::server_sockets() const {
    // Under Wine the listener belongs to the Wine processes that run the server (each carries its
    // state folder in its environment) or, as Wine keeps sockets, to the wineserver of their prefix.
    std::vector<int> processes{pid_};
    if (under_wine()) {
        processes = processes_with_environment(state_entry_);
        const auto servers = wine_servers();
        processes.insert(processes.end(), servers.begin(), servers.end());
    }
    std::vector<unsigned long> sockets;
    for (int pid : processes) {
        const auto held = socket_inodes(pid);
        sockets.insert(sockets.end(), held.begin(), held.end());
    }
    return sockets;
}

std::vector<int> Server::end() {
    if (pid_ > 0 && !exited_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        exited_ = true;
    }
    // Whatever the server started may outlive it: a launched model service (on purpose), a
    // Tesseract run it had not ended yet, under Wine the console host of a program it started
    // (which keeps that program's sockets). Each carries the server's environment, state folder
    // included, and each is ended here; being orphans, they have become this process's children
    // (the subreaper), which reaps them.
    std::vector<int> ended;
    std::vector<int> left;
    for (auto until = clock::now() + 10s;;) {
        left = processes_with_environment(state_entry_);
        for (int pid : left) {
            ::kill(pid, SIGKILL);
            if (std::find(ended.begin(), ended.end(), pid) == ended.end()) ended.push_back(pid);
        }
        for (int pid : ended) waitpid(pid, nullptr, WNOHANG);
        if (left.empty() || clock::now() >= until) break;
        std::this_thread::sleep_for(10ms);
    }
    // A killed process ends at once; those that were not (or were no longer) this process's
    // children are reaped by their own parent.
    for (auto until = clock::now() + 5s; !ended.empty() && clock::now() < until;) {
        std::erase_if(ended, [](int pid) { return waitpid(pid, nullptr, WNOHANG) != 0; });
        if (!ended.empty()) std::this_thread::sleep_for(5ms);
    }
    std::erase(live_states(), state_entry_);
    for (int pid : ended) left.push_back(pid);
    return left;
}

Server::~Server() {
    const auto survivors = end();
    if (!survivors.empty()) {
        std::string list;
        for (int pid : survivors) list += "\n  pid " + std::to_string(pid) + " (" + command_line(pid) + ")";
        ADD_FAILURE() << "processes the server started were not gone 10 s after SIGKILL:" << list;
    }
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
