#pragma once
// Support for the reliability tests: whether the server settles back to what it held before
// (descriptors, threads, unreaped children; process_holdings.hpp reads them), and a watcher that
// keeps probing /api/health while a test does harm.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "process_holdings.hpp"

namespace e2e {

// How soon /api/health must answer while the server is under strain. Sanitized builds run the
// server and every stand-in program several times slower (a sanitized stand-in takes ~30 ms of
// CPU just to start), so they get a wider bound.
#ifdef VELK_SANITIZED
inline constexpr std::chrono::milliseconds prompt_answer{3000};
#else
inline constexpr std::chrono::milliseconds prompt_answer{1000};
#endif

// What a process holds; `settled_to` waits until it is back to a baseline.
struct Holdings {
    int descriptors = 0;
    int threads = 0;
    int zombies = 0;
};
Holdings holdings_of(int pid);
// What the process holds once two samples 100 ms apart agree (at most 3 s): a baseline that
// excludes connections still being closed.
Holdings steady_holdings(int pid);
// Waits (up to `timeout`) until the process holds no more descriptors and threads than
// `baseline` and no zombie; returns what it holds then.
Holdings settled_to(int pid, const Holdings& baseline, std::chrono::milliseconds timeout);

// How soon /api/health answers an idle server, nearly always (a loaded machine delays a probe now
// and then).
inline constexpr std::chrono::milliseconds quick_answer{100};

// Probes GET /api/health on a fresh connection every `interval` from a thread of its own, until
// stop() (which waits for at least one probe); records how many probes were made, how many
// failed, how many took longer than `quick_answer`, and the slowest answer.
class HealthWatch {
public:
    explicit HealthWatch(std::chrono::milliseconds interval = std::chrono::milliseconds(50));
    ~HealthWatch();
    HealthWatch(const HealthWatch&) = delete;
    HealthWatch& operator=(const HealthWatch&) = delete;

    void stop();
    int probes() const { return probes_; }
    int failures() const { return failures_; }
    int slow_probes() const { return slow_; }
    std::chrono::milliseconds slowest() const { return std::chrono::milliseconds(slowest_ms_.load()); }

private:
    std::atomic<bool> running_{true};
    std::atomic<int> probes_{0};
    std::atomic<int> failures_{0};
    std::atomic<int> slow_{0};
    std::atomic<long> slowest_ms_{0};
    std::thread thread_;
};

// The watch saw /api/health answer every probe, each within `prompt_answer`.
void expect_prompt_health(const HealthWatch& watch);
// The process settles (within 10 s) to no more descriptors and threads than `baseline`, and no
// zombie.
void expect_settled(int pid, const Holdings& baseline);

// Sets SO_LINGER to zero, so that closing the socket resets the connection.
void reset_on_close(int fd);

}  // namespace e2e
