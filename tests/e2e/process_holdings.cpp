#include "process_holdings.hpp"

#include <dirent.h>

#include <fstream>
#include <sstream>
#include <string>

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

}  // namespace

int descriptor_count(int pid) {
    return static_cast<int>(entries(proc(pid) + "/fd").size());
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
