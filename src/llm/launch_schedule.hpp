#pragma once
// When `ollama serve` may be launched again. A launch whose program ends at once (another
// program holds the port, a broken installation) must not be repeated by every query that finds
// the service down: at most one launch per 10 seconds, whether or not the last one still runs;
// after a launch that never led to an answering service, 30 seconds, and after more such launches
// in a row 60 seconds; back to 10 seconds once the service answers. The gaps count from the last
// launch. Pure: the caller gives the time.

#include <algorithm>
#include <chrono>

namespace llm {

class LaunchSchedule {
public:
    using Clock = std::chrono::steady_clock;

    // Whether a query that finds the service down at `now` may launch it.
    bool due(Clock::time_point now) const { return !launched_ || now - last_ >= gap(); }

    // The time from the last launch to the next.
    std::chrono::seconds gap() const {
        using namespace std::chrono_literals;
        constexpr std::chrono::seconds gaps[] = {10s, 30s, 60s};
        return gaps[unanswered_];
    }

    // A launch at `now`.
    void launched(Clock::time_point now) {
        launched_ = true;
        last_ = now;
    }
    // The wait after a launch ended without the service answering.
    void unanswered() { unanswered_ = std::min(unanswered_ + 1, 2); }
    // The service answered (a launch's wait, or any probe).
    void answered() { unanswered_ = 0; }

private:
    bool launched_ = false;
    Clock::time_point last_{};
    int unanswered_ = 0;  // launches in a row that never led to an answer, up to 2
};

}  // namespace llm
