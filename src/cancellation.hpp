#pragma once
// A one-shot signal that whoever asked for some work has gone (a client that disconnected), so
// the work can stop. Only used on the one I/O thread, so it takes no lock.

#include <cstdint>
#include <functional>
#include <map>
#include <utility>

class Cancellation {
public:
    bool cancelled() const { return cancelled_; }

    // Runs every registered action once, in the order registered; later calls do nothing.
    void cancel() {
        if (cancelled_) return;
        cancelled_ = true;
        auto actions = std::move(actions_);
        actions_.clear();
        for (auto& [id, action] : actions) action();
    }

    // Registers `action` to run on cancel(), or runs it at once when that has happened. The id
    // takes it back with forget().
    std::uint64_t on_cancel(std::function<void()> action) {
        if (cancelled_) {
            action();
            return 0;
        }
        actions_.emplace(++next_id_, std::move(action));
        return next_id_;
    }

    void forget(std::uint64_t id) { actions_.erase(id); }

private:
    bool cancelled_ = false;
    std::uint64_t next_id_ = 0;
    std::map<std::uint64_t, std::function<void()>> actions_;
};
