#include "ocr/worker_pool.hpp"

#include <algorithm>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "net.hpp"
#include "ocr/tesseract_info.hpp"
#include "ocr/worker_match.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/watchdog.hpp"

namespace ocr {

namespace protocol = ocr::worker_protocol;
using Clock = WorkerPool::Clock;
using platform::RunEnd;
using platform::Watchdog;

namespace {

// A hello holds a version, a folder and a language set: far less than this.
constexpr std::uint32_t max_hello_payload = 64u << 10;
// A worker's word that it has taken an image is one byte.
constexpr std::uint32_t max_taken_payload = 1;

// What went wrong in an exchange: the worker's output ended (it ended, or is ending), or what it
// sent cannot be read (it may still run).
struct ExchangeError {
    bool output_ended = false;
    std::string message;
};

asio::awaitable<std::optional<ExchangeError>> read_exact(platform::PipedChild& child, std::span<char> room) {
    std::size_t done = 0;
    while (done < room.size()) {
        Result<std::size_t> got = co_await child.read_some(room.subspan(done));
        if (!got.ok()) co_return ExchangeError{true, got.error().message};
        if (got.value() == 0) co_return ExchangeError{true, "end of output"};
        done += got.value();
    }
    co_return std::nullopt;
}

// One frame's payload from the worker's output.
asio::awaitable<Result<std::string>> read_frame(platform::PipedChild& child, std::uint32_t max_payload,
                                                bool& output_ended) {
    char head[protocol::head_size];
    if (auto failed = co_await read_exact(child, head)) {
        output_ended = failed->output_ended;
        co_return Error{failed->message};
    }
    Result<std::uint32_t> length = protocol::payload_length(std::string_view(head, sizeof head), max_payload);
    if (!length.ok()) co_return length.error();
    std::string payload(length.value(), '\0');
    if (auto failed = co_await read_exact(child, payload)) {
        output_ended = failed->output_ended;
        co_return Error{failed->message};
    }
    co_return payload;
}

// How a worker whose output ended went: its exit, once reaped (the watchdog kills it at the
// deadline should it linger).
asio::awaitable<std::string> how_it_ended(platform::PipedChild& child) {
    const Status exit = co_await child.wait();
    co_return exit.ok() ? std::string("exit status 0") : exit.error().message;
}

asio::awaitable<void> reap(std::shared_ptr<WorkerPool::Worker> worker);

std::string start_failure_prefix(const std::string& languages) {
    return "the OCR worker did not start for " + languages + ": ";
}

WorkerOutcome ended(WorkerEnd end, std::string error) {
    WorkerOutcome outcome;
    outcome.end = end;
    outcome.error = std::move(error);
    return outcome;
}

}  // namespace

// One worker process, its language set and what it has done. Counted by the RunStop until it is
// dropped, which happens once it has been reaped.
struct WorkerPool::Worker {
    Worker(platform::PipedChild child, std::string languages, RunStop* stop,
           const asio::any_io_executor& executor)
        : child(std::move(child)),
          languages(std::move(languages)),
          counted(stop),
          idle_timer(executor),
          watch_ended(executor, asio::steady_timer::time_point::max()) {}

    platform::PipedChild child;
    std::string languages;
    protocol::Hello hello;
    std::uint32_t images = 0;
    RunStop::Count counted;
    // While it is idle: its time-out, and a watch of its output, which an idle worker never
    // writes to, so that one that ends (killed, crashed) is reaped at once and never taken.
    asio::steady_timer idle_timer;
    bool watched = false;            // the watch runs (and reads its output)
    bool dead = false;               // the watch saw its output end, or bytes nobody asked for
    asio::steady_timer watch_ended;  // cancelled when the watch ends, which wakes its taker
};

namespace {

asio::awaitable<void> reap(std::shared_ptr<WorkerPool::Worker> worker) {
    static_cast<void>(co_await worker->child.wait());
}

}  // namespace

WorkerPool::WorkerPool(const OcrSettings& settings, RunStop& stop, TaskScope& tasks, std::string program,
                       std::function<Clock::time_point()> now)
    : settings_(settings),
      stop_(stop),
      tasks_(tasks),
      program_(std::move(program)),
      now_(std::move(now)),
      on_stop_(stop.stopping.on_cancel([this] { retire_idle(); })) {}

asio::awaitable<std::shared_ptr<WorkerPool::Worker>> WorkerPool::take_idle(const std::string& languages) {
    for (;;) {
        // The most recently used first: the others may then reach their idle time and go.
        const auto it = std::find_if(idle_.rbegin(), idle_.rend(), [&languages](const auto& worker) {
            return worker->languages == languages;
        });
        if (it == idle_.rend()) co_return nullptr;
        std::shared_ptr<Worker> worker = std::move(*it);
        idle_.erase(std::next(it).base());
        // The watch gives the worker's output back before anyone else reads it.
        worker->idle_timer.cancel();
        while (worker->watched) co_await worker->watch_ended.async_wait(use_tuple);
        if (!worker->dead) co_return worker;
        retire(std::move(worker));
    }
}

void WorkerPool::keep_idle(std::shared_ptr<Worker> worker) {
    // (Once the scope closes, no watch would start.)
    if (stop_.stopping.cancelled() || tasks_.closing().cancelled()) return retire(std::move(worker));
    worker->idle_timer.expires_after(settings_.worker_idle);
    worker->watched = true;
    worker->watch_ended.expires_at(asio::steady_timer::time_point::max());
    tasks_.spawn(*executor_, watch_idle(worker), "watching an idle OCR worker");
    idle_.push_back(std::move(worker));
}

asio::awaitable<void> WorkerPool::watch_idle(std::shared_ptr<Worker> worker) {
    using namespace asio::experimental::awaitable_operators;
    char byte = 0;
    // Until its output ends, its idle time is up or it is taken, or the scope closes (the stop,
    // which has retired every idle worker already).
    const auto ended = co_await (worker->child.read_some(std::span<char>(&byte, 1)) ||
                                 worker->idle_timer.async_wait(use_tuple) || until_fired(tasks_.closing()));
    worker->watched = false;
    worker->watch_ended.cancel();
    bool idle_time_up = false;
    if (ended.index() == 0) {
        worker->dead = true;  // its output ended, or it wrote unasked
    } else if (ended.index() == 1) {
        idle_time_up = !std::get<0>(std::get<1>(ended));  // else cancelled: taken, or ended
    }
    if (!worker->dead && !idle_time_up) co_return;
    // Still idle (a taker that has it meanwhile sees `dead` itself): it goes.
    const auto it = std::find(idle_.begin(), idle_.end(), worker);
    if (it == idle_.end()) co_return;
    idle_.erase(it);
    retire(std::move(worker));
}

void WorkerPool::retire(std::shared_ptr<Worker> worker) {
    --alive_;
    worker->idle_timer.cancel();
    worker->child.kill();
    // (Without an executor no worker ever ran.)
    if (executor_) tasks_.spawn(*executor_, reap(std::move(worker)), "reaping an OCR worker");
}

void WorkerPool::retire_idle() {
    std::list<std::shared_ptr<Worker>> idle = std::move(idle_);
    idle_.clear();
    for (std::shared_ptr<Worker>& worker : idle) retire(std::move(worker));
}

void WorkerPool::remember_start_failure(const std::string& languages, const std::string& reason) {
    const Clock::time_point now = now_();
    // Language sets are the clients' choice: the expired ones go before another is added.
    std::erase_if(start_failures_, [now](const auto& entry) { return entry.second.until <= now; });
    start_failures_[languages] = StartFailure{now + start_retry_after, reason};
}

asio::awaitable<std::shared_ptr<WorkerPool::Worker>> WorkerPool::start(const WorkerJob& job,
                                                                       const std::string& languages,
                                                                       WorkerOutcome& failed) {
    // Named as the client wrote it, as in a failure remembered (read()).
    const std::string prefix = start_failure_prefix(job.languages);
    std::vector<std::string> args{languages, std::to_string(settings_.max_image_bytes)};
    // Tesseract's OpenMP threads oversubscribe the cores when several extractions run at once.
    Result<platform::PipedChild> child = platform::start_piped(
        *executor_, tasks_, program_, args, {"OMP_THREAD_LIMIT=1"}, settings_.memory_bytes);
    if (!child.ok()) {
        remember_start_failure(languages, child.error().message);
        failed = ended(WorkerEnd::unusable, prefix + child.error().message);
        co_return nullptr;
    }
    auto worker = std::make_shared<Worker>(std::move(child.value()), languages, &stop_, *executor_);
    ++alive_;

    const Clock::time_point hello_deadline = std::min(job.deadline, Clock::now() + hello_timeout);
    std::optional<Result<protocol::Hello>> hello;
    std::string exit_text;
    bool timed_out = false, cancelled = false;
    {
        Watchdog guard(
            *executor_, [&child = worker->child] { child.kill(); }, hello_deadline, job.cancel);
        bool output_ended = false;
        Result<std::string> payload = co_await read_frame(worker->child, max_hello_payload, output_ended);
        hello =
            payload.ok() ? protocol::read_hello(payload.value()) : Result<protocol::Hello>(payload.error());
        // A worker whose output ended before its hello: how it ended tells why.
        if (!payload.ok() && output_ended && guard.end() == RunEnd::exited)
            exit_text = co_await how_it_ended(worker->child);
        timed_out = guard.end() == RunEnd::timed_out;
        cancelled = guard.end() == RunEnd::cancelled;
    }
    if (hello->ok()) {
        worker->hello = std::move(hello->value());
        co_return worker;
    }

    retire(worker);
    if (cancelled) {
        failed = ended(WorkerEnd::cancelled, "cancelled");
    } else if (timed_out && hello_deadline == job.deadline) {
        failed = ended(WorkerEnd::timed_out, "timed out");
    } else {
        std::string message = timed_out ? "no hello within " + std::to_string(hello_timeout.count()) + " s"
                              : !exit_text.empty() ? "it ended (" + exit_text + ")"
                                                   : hello->error().message;
        remember_start_failure(languages, message);
        failed = ended(WorkerEnd::unusable, prefix + message);
    }
    co_return nullptr;
}

// How one image went with one worker: the outcome, or that the worker did not take the image in
// time (it has been killed; nothing was read).
struct WorkerPool::Exchange {
    WorkerOutcome outcome;
    bool not_taken = false;
};

namespace {

// Sends the head of an image frame and reads the worker's word that it has taken the image.
asio::awaitable<Result<std::string>> offer(platform::PipedChild& child, const std::string& head,
                                           bool& output_ended) {
    if (Status sent = co_await child.write(head); !sent.ok()) {
        output_ended = true;  // the worker stopped reading: it ends, or has ended
        co_return sent.error();
    }
    co_return co_await read_frame(child, max_taken_payload, output_ended);
}

// The time left until `deadline`, as an image frame carries it: at least 1 ms (0 would be none).
std::uint32_t time_left_ms(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<std::uint32_t>(std::clamp<long long>(left, 1, 0xFFFFFFFFll));
}

}  // namespace

asio::awaitable<WorkerPool::Exchange> WorkerPool::exchange(Worker& worker, const WorkerJob& job) {
    using namespace asio::experimental::awaitable_operators;
    Exchange done;
    WorkerOutcome& outcome = done.outcome;
    bool output_ended = false;
    bool timed_out = false, cancelled = false;
    {
        Watchdog guard(
            *executor_, [&child = worker.child] { child.kill(); }, job.deadline, job.cancel);
        Result<std::string> payload = Error{""};
        // The image's bytes go only to a worker that has said it takes them.
        asio::steady_timer patience(*executor_);
        patience.expires_after(taken_within);
        const auto flags = static_cast<std::uint8_t>((job.word_table ? protocol::flag_words : 0) |
                                                     (job.enhance ? protocol::flag_enhance : 0));
        const std::string head =
            protocol::image_frame_head(job.psm, job.image.size(), time_left_ms(job.deadline), flags);
        auto taken = co_await (offer(worker.child, head, output_ended) || patience.async_wait(use_tuple));
        if (taken.index() == 1) {
            worker.child.kill();
            done.not_taken = guard.end() == RunEnd::exited;
        } else {
            payload = std::move(std::get<0>(taken));
            if (payload.ok()) {
                if (Status said = protocol::read_taken(payload.value()); !said.ok()) payload = said.error();
            }
            if (payload.ok()) {
                if (Status sent = co_await worker.child.write(job.image); !sent.ok()) {
                    output_ended = true;
                    payload = sent.error();
                } else {
                    payload = co_await read_frame(worker.child, protocol::max_reply_payload, output_ended);
                }
            }
        }
        Result<protocol::Reply> reply =
            payload.ok() ? protocol::read_reply(payload.value()) : Result<protocol::Reply>(payload.error());
        if (reply.ok()) {
            outcome.end = WorkerEnd::replied;
            outcome.reply = std::move(reply.value());
        } else if (!done.not_taken && guard.end() == RunEnd::exited) {
            if (output_ended) {
                outcome = ended(WorkerEnd::failed, co_await how_it_ended(worker.child));
            } else {
                worker.child.kill();
                outcome = ended(WorkerEnd::failed, reply.error().message);
            }
        }
        timed_out = guard.end() == RunEnd::timed_out;
        cancelled = guard.end() == RunEnd::cancelled;
    }
    if (outcome.end != WorkerEnd::replied) {
        if (timed_out) outcome = ended(WorkerEnd::timed_out, "timed out");
        if (cancelled) outcome = ended(WorkerEnd::cancelled, "cancelled");
    }
    co_return done;
}

asio::awaitable<WorkerOutcome> WorkerPool::read(const WorkerJob& job) {
    if (!executor_) executor_ = co_await asio::this_coro::executor;
    if (program_.empty())
        co_return ended(WorkerEnd::unusable, "no OCR worker program (velk-ocr-worker) here");
    const auto not_like = [&job](const protocol::Hello& hello) -> std::optional<std::string> {
        const Status matches = check_worker_matches(hello, job.version_line, job.data_folder);
        if (matches.ok()) return std::nullopt;
        return "the OCR worker does not read as " + job.tesseract + " does: " + matches.error().message;
    };
    if (identity_) {
        if (auto differs = not_like(*identity_)) co_return ended(WorkerEnd::unusable, *differs);
    }
    // The key of its workers: "eng+eng" is read as "eng" is.
    const std::string languages = distinct_languages(job.languages);
    if (const auto failure = start_failures_.find(languages); failure != start_failures_.end()) {
        if (now_() < failure->second.until)
            co_return ended(WorkerEnd::unusable,
                            start_failure_prefix(job.languages) + failure->second.reason);
        start_failures_.erase(failure);
    }

    // A worker that does not take the image is replaced once.
    for (int offered = 1;; ++offered) {
        if (is_cancelled(job.cancel) || stop_.stopping.cancelled())
            co_return ended(WorkerEnd::cancelled, "cancelled");
        std::shared_ptr<Worker> worker = co_await take_idle(languages);
        if (!worker) {
            // Room for one more: the least recently used idle worker goes.
            while (alive_ >= std::max<std::size_t>(settings_.jobs, 1) && !idle_.empty()) {
                std::shared_ptr<Worker> oldest = std::move(idle_.front());
                idle_.pop_front();
                retire(std::move(oldest));
            }
            WorkerOutcome failed;
            worker = co_await start(job, languages, failed);
            if (!worker) co_return failed;
            if (!identity_) identity_ = worker->hello;
            if (auto differs = not_like(worker->hello)) {
                retire(std::move(worker));
                co_return ended(WorkerEnd::unusable, *differs);
            }
        }

        Exchange done = co_await exchange(*worker, job);
        if (done.not_taken) {
            platform::log_line("OCR: a worker for " + languages + " did not take an image within " +
                               std::to_string(taken_within.count()) + " ms (stopped or stuck): replaced");
            retire(std::move(worker));
            if (offered < 2) continue;
            co_return ended(WorkerEnd::unusable, "the OCR worker did not take the image within " +
                                                     std::to_string(taken_within.count()) + " ms");
        }
        if (done.outcome.end != WorkerEnd::replied) {
            retire(std::move(worker));
            co_return done.outcome;
        }

        ++worker->images;
        const protocol::Reply& reply = done.outcome.reply;
        if (!reply.ok || reply.memory.peak_bytes > replace_peak_bytes || worker->images >= images_per_worker)
            retire(std::move(worker));
        else
            keep_idle(std::move(worker));
        co_return done.outcome;
    }
}

}  // namespace ocr
