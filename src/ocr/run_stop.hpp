#pragma once
// Ending every Tesseract run when the service stops: a signal that each run's kill listens to
// beside its client's, and the count of runs whose processes have not ended and been reaped yet,
// which the stop waits for. Only touched from the one I/O thread: no lock.

#include <chrono>
#include <cstddef>

#include "cancellation.hpp"

namespace ocr {

// The CPU time a Tesseract run may use (platform::RunLimits::cpu_time) when its time-out is
// `timeout`: a second more, so that a run the service still watches, of one thread, always meets
// its time-out first; the cap ends only what nobody watches any longer.
inline std::chrono::seconds cpu_time_for(std::chrono::seconds timeout) {
    return timeout + std::chrono::seconds{1};
}

struct RunStop {
    Cancellation stopping;    // fired once, when the service stops
    std::size_t running = 0;  // runs whose processes are not reaped yet

    // One run, counted for as long as this lives.
    class Count {
    public:
        explicit Count(RunStop* stop) : stop_(stop) {
            if (stop_) ++stop_->running;
        }
        ~Count() {
            if (stop_) --stop_->running;
        }
        Count(const Count&) = delete;
        Count& operator=(const Count&) = delete;

    private:
        RunStop* stop_;
    };
};

// The kill signal of one run: fires when its client's signal (if any) fires or the service stops.
// (The process layer takes one signal per run.)
class RunCancel {
public:
    RunCancel(Cancellation* client, RunStop* stop) : either_(client, stop ? &stop->stopping : nullptr) {}

    Cancellation* get() { return &either_.get(); }

private:
    EitherCancellation either_;
};

}  // namespace ocr
