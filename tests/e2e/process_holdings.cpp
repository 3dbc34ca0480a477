#include "process_holdings.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

namespace e2e {

namespace {

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (auto* e = readdir(d))
            if (e->d_name[0] != '.') names.emplace_back(e->d_name);
        closedir(d);
    }
    return names;
}

std::string proc(int pid) {
    return "/proc/" + std::to_string(pid);
}

std::string first_line(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

std::string whole_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace

int descriptor_count(int pid) {
    return static_cast<int>(entries(proc(pid) + "/fd").size());
}

std::uint64_t bytes_read(int pid) {
    std::ifstream io(proc(pid) + "/io");
    for (std::string name; io >> name;) {
        std::uint64_t value = 0;
        io >> value;
        if (name == "rchar:") return value;
    }
    return 0;
}

int thread_count(int pid) {
    return static_cast<int>(entries(proc(pid) + "/task").size());
}

int zombie_children(int pid) {
    int zombies = 0;
    for (int child : child_pids(pid)) {
        // "pid (name) state ...": the name may hold blanks and parentheses, so read after the last ')'.
        const std::string stat = first_line(proc(child) + "/stat");
        const auto close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') ++zombies;
    }
    return zombies;
}

std::vector<int> child_pids(int pid) {
    std::vector<int> children;
    for (const auto& task : entries(proc(pid) + "/task")) {
        std::istringstream list(first_line(proc(pid) + "/task/" + task + "/children"));
        for (int child; list >> child;) children.push_back(child);
    }
    return children;
}

std::vector<int> program_pids(int pid) {
    std::vector<int> children = child_pids(pid);
    const auto program_of = [](int process) {
        std::error_code error;
        return std::filesystem::read_symlink(proc(process) + "/exe", error);
    };
    const std::filesystem::path own = program_of(pid);
    // A reader is named so from its first steps on; before that it is the service's program still.
    // A child reaped since the listing has no name left: it is no program running either (its
    // program would read as none, unlike the service's).
    std::erase_if(children, [&](int child) {
        const std::string name = first_line(proc(child) + "/comm");
        return name.empty() || name == "velk-image-read" || program_of(child) == own;
    });
    return children;
}

std::vector<int> process_ids() {
    std::vector<int> pids;
    for (const auto& name : entries("/proc"))
        if (name.find_first_not_of("0123456789") == std::string::npos) pids.push_back(std::stoi(name));
    return pids;
}

std::string working_directory(int pid) {
    char target[4096] = {};
    const ssize_t length = ::readlink((proc(pid) + "/cwd").c_str(), target, sizeof target - 1);
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

namespace {

// The sockets on local TCP `port`, IPv4 or IPv6, that listen (or, with `listening` false, that do
// not: connections in any state).
std::vector<unsigned long> tcp_sockets(int port, bool listening) {
    constexpr const char* listen_state = "0A";  // TCP_LISTEN in the "st" column
    std::vector<unsigned long> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream file(table);
        std::string line;
        std::getline(file, line);  // the column names
        while (std::getline(file, line)) {
            // "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ..."; the
            // local address is hexadecimal "ADDRESS:PORT".
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
            unsigned long inode = 0;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
                inode;
            const auto colon = local.rfind(':');
            if (!fields || colon == std::string::npos || (state == listen_state) != listening) continue;
            if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) inodes.push_back(inode);
        }
    }
    return inodes;
}

}  // namespace

std::vector<unsigned long> listening_sockets(int port) {
    return tcp_sockets(port, true);
}

std::vector<unsigned long> connection_sockets(int port) {
    return tcp_sockets(port, false);
}

bool holds_connection(int pid, int port) {
    const auto held = socket_inodes(pid);
    const auto open = connection_sockets(port);
    return std::any_of(held.begin(), held.end(), [&](unsigned long socket) {
        return std::find(open.begin(), open.end(), socket) != open.end();
    });
}

std::vector<unsigned long> socket_inodes(int pid) {
    std::vector<unsigned long> inodes;
    const std::string fds = proc(pid) + "/fd/";
    for (const auto& fd : entries(fds)) {
        char target[64] = {};
        const ssize_t length = ::readlink((fds + fd).c_str(), target, sizeof target - 1);
        const std::string_view text(target, length > 0 ? static_cast<std::size_t>(length) : 0);
        if (text.starts_with("socket:[") && text.ends_with("]"))
            inodes.push_back(std::stoul(std::string(text.substr(8, text.size() - 9))));
    }
    return inodes;
}

std::vector<int> socket_holders(unsigned long inode) {
    std::vector<int> holders;
    for (int pid : process_ids()) {
        const auto held = socket_inodes(pid);
        if (std::find(held.begin(), held.end(), inode) != held.end()) holders.push_back(pid);
    }
    return holders;
}

std::vector<int> processes_with_environment(const std::string& entry) {
    std::vector<int> found;
    for (int pid : process_ids()) {
        std::istringstream environment(whole_file(proc(pid) + "/environ"));
        for (std::string variable; std::getline(environment, variable, '\0');) {
            if (variable == entry) {
                found.push_back(pid);
                break;
            }
        }
    }
    return found;
}

std::string command_line(int pid) {
    std::string text = whole_file(proc(pid) + "/cmdline");
    while (!text.empty() && text.back() == '\0') text.pop_back();
    std::replace(text.begin(), text.end(), '\0', ' ');
    return text;
}

std::string listener_owners(int port) {
    std::string owners;
    for (unsigned long inode : listening_sockets(port)) {
        for (int pid : socket_holders(inode)) {
            const std::string owner = "pid " + std::to_string(pid) + " (" + command_line(pid) + ")";
            if (owners.find(owner) == std::string::npos) owners += (owners.empty() ? "" : ", ") + owner;
        }
    }
    return owners.empty() ? "an unknown process" : owners;
}

std::size_t resident_kib(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
    return 0;
}

std::size_t peak_resident_kib(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
    return 0;
}

}  // namespace e2e
