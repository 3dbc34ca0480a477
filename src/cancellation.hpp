#pragma once
// A one-shot signal that whoever asked for some work has gone (a client that disconnected), so
// the work can stop. It stays fired once fired: work that looks at it later, or registers an
// action after it fired, still sees it. Only used on the one I/O thread, so it takes no lock.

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

    // An action registered with on_cancel(), taken back when this goes (or is reset).
    class Registration {
    public:
        Registration() = default;
        Registration(Registration&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), id_(other.id_) {}
        Registration& operator=(Registration&& other) noexcept {
            if (this != &other) {
                reset();
                owner_ = std::exchange(other.owner_, nullptr);
                id_ = other.id_;
            }
            return *this;
        }
        ~Registration() { reset(); }
        void reset() {
            if (owner_) owner_->actions_.erase(id_);
            owner_ = nullptr;
        }

    private:
        friend class Cancellation;
        Registration(Cancellation* owner, std::uint64_t id) : owner_(owner), id_(id) {}
        Cancellation* owner_ = nullptr;
        std::uint64_t id_ = 0;
    };

    // Registers `action` to run on cancel(), or runs it at once when that has happened. The
    // registration must not outlive this signal.
    [[nodiscard]] Registration on_cancel(std::function<void()> action) {
        if (cancelled_) {
            action();
            return {};
        }
        actions_.emplace(++next_id_, std::move(action));
        return Registration(this, next_id_);
    }

private:
    bool cancelled_ = false;
    std::uint64_t next_id_ = 0;
    std::map<std::uint64_t, std::function<void()>> actions_;
};

// on_cancel() of a signal that may be absent (no registration then).
[[nodiscard]] inline Cancellation::Registration when_cancelled(Cancellation* cancel,
                                                               std::function<void()> action) {
    if (cancel == nullptr) return {};
    return cancel->on_cancel(std::move(action));
}

inline bool is_cancelled(const Cancellation* cancel) {
    return cancel != nullptr && cancel->cancelled();
}

// A signal that fires when the first of two others does (either may be absent): a client that
// leaves, say, or the service that stops.
class EitherCancellation {
public:
    EitherCancellation(Cancellation* one, Cancellation* other)
        : from_one_(when_cancelled(one, [this] { fired_.cancel(); })),
          from_other_(when_cancelled(other, [this] { fired_.cancel(); })) {}
    EitherCancellation(const EitherCancellation&) = delete;
    EitherCancellation& operator=(const EitherCancellation&) = delete;

    Cancellation& get() { return fired_; }

private:
    Cancellation fired_;  // first: the registrations below may fire it as they are made
    Cancellation::Registration from_one_;
    Cancellation::Registration from_other_;
};
