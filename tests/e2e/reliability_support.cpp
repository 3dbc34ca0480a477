/*
 * Samples a process's descriptor, thread and zombie counts, and polls them until they hold still
 * or fall back to a baseline. A baseline from steady_holdings goes to expect_settled, which polls
 * through settled_to and then checks the returned sample field by field, so running out of time
 * shows up as a failed expectation. HealthWatch shares only atomics between its probing thread and
 * its readers, so its counts can be read while it still runs.
 */
#include "reliability_support.hpp"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace e2e {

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

// thread_ is declared last in the class, so the atomics are initialised before the new thread
// first touches them.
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
              if (took >= quick_answer) ++slow_;
              std::this_thread::sleep_for(interval);
          }
      }) {}

HealthWatch::~HealthWatch() {
    stop();
}

// Can be called again, as the destructor does after an explicit stop: once joined, the thread is
// no longer joinable and nothing happens.
void HealthWatch::stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
}

void expect_prompt_health(const HealthWatch& watch) {
    EXPECT_GT(watch.probes(), 0);
    EXPECT_EQ(watch.failures(), 0);
    EXPECT_LT(watch.slowest(), prompt_answer);
}

void expect_settled(int pid, const Holdings& baseline) {
    const Holdings now = settled_to(pid, baseline, std::chrono::seconds(10));
    EXPECT_LE(now.descriptors, baseline.descriptors);
    EXPECT_LE(now.threads, baseline.threads);
    EXPECT_EQ(now.zombies, 0);
}

void reset_on_close(int fd) {
    linger option{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
}

}  // namespace e2e
