#include "platform/image_file_reader.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "net.hpp"

namespace platform {

ImageFileReader::ImageFileReader(std::size_t at_once, TaskScope& tasks)
    : places_(std::max<std::size_t>(at_once, 1), std::numeric_limits<std::size_t>::max()), tasks_(tasks) {}

namespace {

// Fired when the time-out passes or the caller leaves, whichever comes first. Shared with the
// timer's handler, which may run after the read has returned.
struct Leave {
    Cancellation fired;
    bool timed_out = false;
};

}  // namespace

asio::awaitable<ImageFileReader::Outcome> ImageFileReader::read(std::string path, std::uint64_t max_bytes,
                                                                std::chrono::milliseconds timeout,
                                                                Cancellation* cancel) {
    auto leave = std::make_shared<Leave>();
    asio::steady_timer deadline(co_await asio::this_coro::executor, timeout);
    deadline.async_wait([weak = std::weak_ptr<Leave>(leave)](const boost::system::error_code& error) {
        const auto left = weak.lock();
        if (error || !left) return;
        left->timed_out = true;
        left->fired.cancel();
    });
    const Cancellation::Registration from_caller =
        when_cancelled(cancel, [&leave] { leave->fired.cancel(); });

    std::optional<Result<std::string>> bytes;
    // (A lease that comes empty was refused for leaving: the line takes everyone.)
    if (Slots::Lease place = co_await places_.take(&leave->fired))
        bytes =
            co_await detail::read_apart(std::move(path), max_bytes, std::move(place), leave->fired, tasks_);
    if (bytes) co_return Outcome{std::move(*bytes), End::read};
    co_return Outcome{Error{}, leave->timed_out ? End::timed_out : End::cancelled};
}

}  // namespace platform
