#pragma once
// The warm OCR workers (velk-ocr-worker, worker_protocol.hpp): one per language set, started when
// an extraction needs one, kept while they are used, and ended by the rules below. An extraction
// uses a worker only while it holds one of the runner's places (OcrRunner::runs), so that at most
// --ocr-jobs workers are busy; idle ones are kept, least recently used first, and together with
// the busy ones there are never more than --ocr-jobs alive: a new one ends the least recently used
// idle one first.
//
// Workers are kept by language set as Tesseract reads it: a name given twice counts once
// (distinct_languages()), so that "eng" and "eng+eng" share one worker.
//
// A worker must say that it has taken an image (worker_protocol.hpp) within `taken_within`; one
// that does not (stopped, stuck) is ended and the image goes to another worker (an idle one, or a
// new one), once: where that one does not take it either, no worker reads it (`unusable`).
//
// A worker is ended (its process group killed, then reaped) when it is idle for --ocr-idle, after
// an error reply, after an image that took its resident memory above `replace_peak_bytes`, after
// `images_per_worker` images, when its run times out or its client leaves, when it fails, and when
// the service stops. Every worker alive counts as a run of the RunStop until it is reaped, so
// that the stop waits for it. The watches of idle workers and the reapers of ended ones are tasks
// of the service's scope: a watch ends when the scope closes, and the scope's tasks must have
// ended (it closed, or the I/O context that runs them has gone) before the pool goes. A worker
// ended once the scope has closed is killed and left to the system, which reaps it once the
// service has exited. Only touched from the one I/O thread: no lock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "cancellation.hpp"
#include "ocr/run_stop.hpp"
#include "ocr/worker_protocol.hpp"
#include "settings.hpp"
#include "task_scope.hpp"

namespace ocr {

// A worker is replaced after this many images: whatever a long life gathers (the allocator's
// fragments, a leak in a library) stays bounded.
inline constexpr std::uint32_t images_per_worker = 1000;

// A worker whose peak resident memory during an image passed this is replaced. A full-HD
// screenshot peaks at about 66 MiB and a worker idles at 30-40 MiB; an image that needs four
// times that (a 4K page, a poster) is rare, leaves the heap in fragments, and costs seconds to
// read, next to which a new worker's ~0.2 s start is small.
inline constexpr std::uint64_t replace_peak_bytes = std::uint64_t{256} << 20;

// The longest wait for a new worker's hello (loading its languages takes ~0.2 s).
inline constexpr std::chrono::seconds hello_timeout{30};

// The longest wait for a worker to say that it has taken an image: a running worker says so at
// once (well within a millisecond), so this only has to cover a busy machine's scheduling.
inline constexpr std::chrono::milliseconds taken_within{500};

// After a worker for a language set failed to start, that set is not tried again for this long.
inline constexpr std::chrono::seconds start_retry_after{60};

// One image for a worker.
struct WorkerJob {
    std::string tesseract;     // the command line the worker stands in for (for messages)
    std::string version_line;  // its `tesseract --version` first line
    std::string data_folder;   // its language data folder (TesseractInfo::DataFolder)
    std::string languages;     // "eng", "eng+deu", as the client wrote it ("eng+eng" too)
    std::string_view image;    // the image file's bytes
    int psm = 6;
    std::chrono::steady_clock::time_point deadline;  // the worker is killed then
    Cancellation* cancel = nullptr;                  // ... or when this fires
    bool word_table = false;  // the reply carries Tesseract's word table too (a 'J' frame asks)
    bool enhance = false;     // the worker enhances the image before reading it (a 'J' frame asks)
};

enum class WorkerEnd {
    replied,    // the worker answered: `reply`
    unusable,   // no worker can read for this job (`error` says why): nothing was read
    timed_out,  // the deadline passed (the worker was killed)
    cancelled,  // `cancel` fired (the worker was killed)
    failed,     // the worker ended or broke the protocol: `error` is how ("signal: killed",
                // "exit status 2", "malformed reply frame")
};

struct WorkerOutcome {
    WorkerEnd end = WorkerEnd::unusable;
    worker_protocol::Reply reply;
    std::string error;
};

class WorkerPool {
public:
    using Clock = std::chrono::steady_clock;

    // `settings.jobs` bounds the workers alive; `stop` counts them and ends them all when it fires;
    // `tasks` runs the watches and reapers; `program` is the worker program (find_ocr_worker() at
    // start-up), none when empty; `now` tells the time by which a start failure is remembered
    // (start_retry_after).
    WorkerPool(const OcrSettings& settings, RunStop& stop, TaskScope& tasks, std::string program,
               std::function<Clock::time_point()> now = Clock::now);
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Reads `job.image` with an idle worker of its languages, or a new one; gives the worker back
    // or ends it by the rules above.
    boost::asio::awaitable<WorkerOutcome> read(const WorkerJob& job);

    const std::string& program() const { return program_; }

    std::size_t alive() const { return alive_; }
    std::size_t idle() const { return idle_.size(); }

    struct Worker;

private:
    struct Exchange;
    boost::asio::awaitable<std::shared_ptr<Worker>> start(const WorkerJob& job, const std::string& languages,
                                                          WorkerOutcome& failed);
    boost::asio::awaitable<Exchange> exchange(Worker& worker, const WorkerJob& job);
    boost::asio::awaitable<std::shared_ptr<Worker>> take_idle(const std::string& languages);
    void keep_idle(std::shared_ptr<Worker> worker);
    boost::asio::awaitable<void> watch_idle(std::shared_ptr<Worker> worker);
    void retire(std::shared_ptr<Worker> worker);
    void retire_idle();
    void remember_start_failure(const std::string& languages, const std::string& reason);

    const OcrSettings& settings_;
    RunStop& stop_;
    TaskScope& tasks_;
    const std::string program_;
    const std::function<Clock::time_point()> now_;
    std::optional<boost::asio::any_io_executor> executor_;  // the I/O thread's, from the first read
    std::list<std::shared_ptr<Worker>> idle_;               // least recently used first
    std::size_t alive_ = 0;                                 // busy and idle
    // The library version and data folder the workers said in their hello (all alike: one program,
    // one environment), once one has started.
    std::optional<worker_protocol::Hello> identity_;
    struct StartFailure {
        Clock::time_point until;
        std::string reason;  // after "the OCR worker did not start for LANGUAGES: "
    };
    std::map<std::string, StartFailure, std::less<>> start_failures_;  // by distinct language set
    Cancellation::Registration on_stop_;
};

}  // namespace ocr
