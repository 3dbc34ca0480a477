#pragma once
// A bounded number of slots for work that must not all run at once (Tesseract runs, preload
// requests), and a first-come first-served line of bounded length for those that wait. Only used
// on the one I/O thread, so it takes no lock.

#include <cstddef>
#include <deque>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "cancellation.hpp"

class Slots {
public:
    // `running`: how many may hold a slot at once (at least 1); `waiting`: how many may wait.
    Slots(std::size_t running, std::size_t waiting);
    Slots(const Slots&) = delete;
    Slots& operator=(const Slots&) = delete;

    // A slot while it is held: it passes to the first in line (or frees) when the lease goes.
    class Lease {
    public:
        Lease() = default;
        Lease(Lease&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Lease& operator=(Lease&& other) noexcept;
        ~Lease();
        explicit operator bool() const { return owner_ != nullptr; }

    private:
        friend class Slots;
        explicit Lease(Slots* owner) : owner_(owner) {}
        Slots* owner_ = nullptr;
    };

    // A slot, at once when one is free, else after waiting in line. An empty lease when the line
    // is full, or when `cancel` (if given) fires while waiting: the caller then leaves the line.
    boost::asio::awaitable<Lease> take(Cancellation* cancel = nullptr);

    std::size_t running() const { return running_; }
    std::size_t waiting() const { return line_.size(); }

private:
    struct Waiter;
    void release();

    std::size_t capacity_;
    std::size_t line_limit_;
    std::size_t running_ = 0;
    std::deque<std::shared_ptr<Waiter>> line_;
};
