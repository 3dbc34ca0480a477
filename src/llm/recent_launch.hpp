#pragma once
// The model service launched last by this process, so that the queries that find the service
// down together launch it once: a launch is not repeated while the last one is still running and
// at most `window` old. (After that, a service still not answering may have hung at start-up, and
// a new launch is tried.) Where the end of a launched process cannot be learnt (Windows keeps no
// handle of it) it counts as running, and the window alone holds.

#include <chrono>
#include <cstdint>

namespace llm {

class RecentLaunch {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds window{10};

    // Whether a query that finds the service down at `now` should launch it.
    bool launch_due(Clock::time_point now) const { return !running_ || now - launched_at_ >= window; }

    // Records a launch at `now`; gives the number that ended() takes when it ends.
    std::uint64_t launched(Clock::time_point now) {
        launched_at_ = now;
        running_ = true;
        return ++serial_;
    }

    // The launch numbered `launch` has ended; the end of an older one changes nothing.
    void ended(std::uint64_t launch) {
        if (launch == serial_) running_ = false;
    }

private:
    Clock::time_point launched_at_{};
    bool running_ = false;
    std::uint64_t serial_ = 0;
};

}  // namespace llm
