#include "reliability_support.hpp"

#include <dirent.h>
#include <sys/socket.h>

#include <fstream>
#include <sstream>

#include "harness.hpp"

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
        std::string stat = read_file(proc(child) + "/stat");
        auto close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') ++zombies;
    }
    return zombies;
}

std::vector<int> child_pids(int pid) {
    std::vector<int> children;
    for (const auto& task : entries(proc(pid) + "/task")) {
        std::istringstream list(read_file(proc(pid) + "/task/" + task + "/children"));
        for (int child; list >> child;) children.push_back(child);
    }
    return children;
}

Holdings holdings_of(int pid) {
    return {descriptor_count(pid), thread_count(pid), zombie_children(pid)};
}

Holdings steady_holdings(int pid) {
    Holdings last = holdings_of(pid);
    for (int i = 0; i < 30; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Holdings now = holdings_of(pid);
        if (now.descriptors == last.descriptors && now.threads == last.threads && now.zombies == last.zombies)
            return now;
        last = now;
    }
    return last;
}

Holdings settled_to(int pid, const Holdings& baseline, std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        Holdings now = holdings_of(pid);
        bool settled =
            now.descriptors <= baseline.descriptors && now.threads <= baseline.threads && now.zombies == 0;
        if (settled || std::chrono::steady_clock::now() > until) return now;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

HealthWatch::HealthWatch(std::chrono::milliseconds interval)
    : thread_([this, interval] {
          while (running_ || probes_ == 0) {
              auto start = std::chrono::steady_clock::now();
              auto reply = exchange(request("GET", "/api/health"), std::chrono::seconds(5));
              auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start);
              ++probes_;
              if (!reply || reply->status != 200) ++failures_;
              if (took.count() > slowest_ms_) slowest_ms_ = took.count();
              std::this_thread::sleep_for(interval);
          }
      }) {}

HealthWatch::~HealthWatch() {
    stop();
}

void HealthWatch::stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
}

void reset_on_close(int fd) {
    linger option{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
}

}  // namespace e2e
