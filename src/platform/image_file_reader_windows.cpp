// The Windows half of image_file_reader.hpp: each read on a thread of its own, which hands its
// outcome back to the I/O thread. A thread that never returns from the file system is left to it.

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <memory>
#include <system_error>
#include <thread>

#include "client_text.hpp"
#include "net.hpp"
#include "platform/image_file.hpp"
#include "platform/image_file_reader.hpp"

namespace platform::detail {

namespace {

// One read, shared by its thread (through the I/O thread) and its caller, who may have left.
struct Job {
    explicit Job(const asio::any_io_executor& executor)
        : done(executor, asio::steady_timer::time_point::max()) {}
    asio::steady_timer done;  // cancelled to wake the caller
    std::optional<Result<std::string>> outcome;
    Slots::Lease place;  // held until the thread has read
};

}  // namespace

asio::awaitable<std::optional<Result<std::string>>> read_apart(std::string path, std::uint64_t max_bytes,
                                                               Slots::Lease place, Cancellation& leave,
                                                               TaskScope&) {
    const auto executor = co_await asio::this_coro::executor;
    auto job = std::make_shared<Job>(executor);
    job->place = std::move(place);
    try {
        std::thread([job, executor, path, max_bytes] {
            Result<std::string> read = read_image_file(path, max_bytes);
            // Only the I/O thread touches the job.
            asio::post(executor, [job, read = std::move(read)]() mutable {
                job->outcome = std::move(read);
                job->place = Slots::Lease{};
                job->done.cancel();
            });
        }).detach();
    } catch (const std::system_error& e) {
        co_return Error{"cannot read image file: " + quotable(path) + ": " + e.what()};
    }
    const Cancellation::Registration wake = leave.on_cancel([&job] { job->done.cancel(); });
    if (!leave.cancelled()) co_await job->done.async_wait(use_tuple);
    if (job->outcome) co_return std::move(*job->outcome);
    co_return std::nullopt;
}

}  // namespace platform::detail
