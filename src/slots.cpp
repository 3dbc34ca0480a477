#include "slots.hpp"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "net.hpp"

struct Slots::Waiter {
    explicit Waiter(const asio::any_io_executor& executor)
        : wake(executor, asio::steady_timer::time_point::max()) {}
    asio::steady_timer wake;  // cancelled to wake the waiter
    bool granted = false;     // the slot of a finished holder passed to this waiter
};

Slots::Slots(std::size_t running, std::size_t waiting)
    : capacity_(std::max<std::size_t>(running, 1)), line_limit_(waiting) {}

Slots::Lease& Slots::Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        if (owner_) owner_->release();
        owner_ = std::exchange(other.owner_, nullptr);
    }
    return *this;
}

Slots::Lease::~Lease() {
    if (owner_) owner_->release();
}

void Slots::release() {
    if (line_.empty()) {
        --running_;
        return;
    }
    std::shared_ptr<Waiter> next = std::move(line_.front());
    line_.pop_front();
    next->granted = true;  // the slot passes on: running_ stays
    next->wake.cancel();
}

asio::awaitable<Slots::Lease> Slots::take(Cancellation* cancel) {
    if (cancel && cancel->cancelled()) co_return Lease{};
    if (running_ < capacity_) {
        ++running_;
        co_return Lease(this);
    }
    if (line_.size() >= line_limit_) co_return Lease{};
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    line_.push_back(waiter);
    Cancellation::Registration leave = when_cancelled(cancel, [this, weak = std::weak_ptr<Waiter>(waiter)] {
        auto w = weak.lock();
        if (!w || w->granted) return;
        std::erase(line_, w);
        w->wake.cancel();
    });
    co_await waiter->wake.async_wait(use_tuple);
    leave.reset();
    Lease lease = waiter->granted ? Lease(this) : Lease{};
    // Granted, but its client left before the waiter resumed: the slot goes on to the next.
    if (cancel && cancel->cancelled()) co_return Lease{};
    co_return lease;
}
