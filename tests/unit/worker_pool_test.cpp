// The OCR worker pool's rules, with a stand-in worker that speaks the frames (fake_ocr_worker.cpp):
// which worker reads each image tells when one was replaced, kept, or ended to make room.

#include "ocr/worker_pool.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "ocr/run_stop.hpp"
#include "process_holdings.hpp"
#include "settings.hpp"
#include "task_scope.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = ocr::WorkerPool::Clock;

// One read, or `times` reads in a row, and what must come of each.
struct Step {
    std::string languages = "eng";
    std::string image = "text";  // what the stand-in does with it: "error", "peak N" (MiB), text
    int worker = 1;              // the worker that reads it: 1, 2, ... in the order they first
                                 // read; 0: none can (the start failed)
    int times = 1;
    std::chrono::seconds later{0};  // the pool's clock moves on this much first
    int starts = -1;                // the workers started so far, after it (-1: not checked)
};

struct Row {
    std::string rule;
    std::size_t jobs = 1;  // --ocr-jobs
    bool starts_fail = false;
    std::vector<Step> steps;
};

// An environment variable set for the life of the object (unset when `value` is empty).
class Variable {
public:
    Variable(const char* name, const std::string& value) : name_(name) {
        if (value.empty())
            ::unsetenv(name);
        else
            ::setenv(name, value.c_str(), 1);
    }
    ~Variable() { ::unsetenv(name_); }
    Variable(const Variable&) = delete;
    Variable& operator=(const Variable&) = delete;

private:
    const char* name_;
};

int lines_in(const fs::path& file) {
    std::ifstream in(file);
    int lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
}

void run_row(const Row& row) {
    const fs::path record = fs::temp_directory_path() / ("velk-fake-workers-" + std::to_string(::getpid()));
    fs::remove(record);
    const Variable recorded("VELK_FAKE_OCR_WORKER_RECORD", record.string());
    const Variable start("VELK_FAKE_OCR_WORKER_START", row.starts_fail ? "fail" : "");

    OcrSettings settings{.jobs = row.jobs, .timeout = 10s, .memory_bytes = 0, .worker_idle = 1h};
    Clock::duration moved{0};
    // (In this order: the I/O context drops the tasks it still holds before what they use goes.)
    TaskScope tasks;
    ocr::RunStop stop;
    ocr::WorkerPool pool(settings, stop, tasks, VELK_FAKE_OCR_WORKER,
                         [&moved] { return Clock::now() + moved; });
    asio::io_context io;

    std::map<std::string, int> workers;  // "pid N" -> its number
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (std::size_t s = 0; s < row.steps.size(); ++s) {
                const Step& step = row.steps[s];
                moved += step.later;
                for (int i = 0; i < step.times; ++i) {
                    const ocr::WorkerJob job{"tesseract",        "tesseract 5.3.0",
                                             "/fake/tessdata/",  step.languages,
                                             step.image,         6,
                                             Clock::now() + 10s, nullptr};
                    const ocr::WorkerOutcome read = co_await pool.read(job);
                    int worker = 0;
                    if (read.end == ocr::WorkerEnd::replied) {
                        worker = workers.emplace(read.reply.text, static_cast<int>(workers.size()) + 1)
                                     .first->second;
                        EXPECT_EQ(read.reply.ok, step.image != "error");
                    } else {
                        EXPECT_EQ(read.end, ocr::WorkerEnd::unusable) << read.error;
                        EXPECT_EQ(read.error, "the OCR worker did not start for " + step.languages +
                                                  ": cannot load the languages " + step.languages);
                    }
                    EXPECT_EQ(worker, step.worker) << "step " << s + 1 << ", read " << i + 1;
                    EXPECT_LE(pool.alive(), row.jobs) << "step " << s + 1;
                    if (worker != step.worker) break;
                }
                if (step.starts >= 0) {
                    EXPECT_EQ(lines_in(record), step.starts) << "step " << s + 1;
                }
            }
            // As the service stops: every worker ends and is reaped.
            stop.stopping.cancel();
            EXPECT_TRUE(co_await tasks.close(5s)) << "the reapers end";
            done = true;
        },
        asio::detached);
    io.run();
    EXPECT_TRUE(done);
    EXPECT_EQ(stop.running, 0u);
    EXPECT_EQ(e2e::child_pids(::getpid()).size(), 0u) << "every worker was reaped";
    fs::remove(record);
}

TEST(WorkerPool, Rules) {
    const std::vector<Row> rows = {
        {"a worker is replaced after an error reply",
         1,
         false,
         {{.image = "text", .worker = 1}, {.image = "error", .worker = 1}, {.image = "text", .worker = 2}}},
        {"a worker is replaced after an image that took it above 256 MiB",
         1,
         false,
         {{.image = "peak 256", .worker = 1},
          {.image = "text", .worker = 1},
          {.image = "peak 257", .worker = 1},
          {.image = "text", .worker = 2}}},
        {"a worker is replaced after 1,000 images", 1, false, {{.worker = 1, .times = 1000}, {.worker = 2}}},
        {"a failed start is not tried again for 60 s",
         1,
         true,
         {{.worker = 0, .starts = 1},
          {.worker = 0, .later = 59s, .starts = 1},
          {.worker = 0, .later = 2s, .starts = 2},
          {.worker = 0, .starts = 2}}},
        {"at most --ocr-jobs workers are alive",
         2,
         false,
         {{.languages = "eng", .worker = 1},
          {.languages = "deu", .worker = 2},
          {.languages = "fra", .worker = 3},
          {.languages = "eng", .worker = 4, .starts = 4}}},
        {"the least recently used idle worker is ended first",
         2,
         false,
         {{.languages = "eng", .worker = 1},
          {.languages = "deu", .worker = 2},
          {.languages = "eng", .worker = 1},
          {.languages = "fra", .worker = 3},
          {.languages = "eng", .worker = 1},
          {.languages = "deu", .worker = 4}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.rule);
        run_row(row);
    }
}

// The watch of an idle worker is a task of the service's scope, and ends when the scope closes
// (here without the stop's retiring of idle workers first).
TEST(WorkerPool, AnIdleWorkersWatchEndsWhenTheScopeCloses) {
    OcrSettings settings{.jobs = 1, .timeout = 10s, .memory_bytes = 0, .worker_idle = 1h};
    TaskScope tasks;
    ocr::RunStop stop;
    std::optional<ocr::WorkerPool> pool(std::in_place, settings, stop, tasks, VELK_FAKE_OCR_WORKER);
    asio::io_context io;
    std::string reader;
    std::optional<bool> closed;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            const ocr::WorkerJob job{
                "tesseract", "tesseract 5.3.0", "/fake/tessdata/", "eng", "text", 6, Clock::now() + 10s,
                nullptr};
            const ocr::WorkerOutcome read = co_await pool->read(job);
            reader = read.reply.text;
            EXPECT_EQ(pool->idle(), 1u);
            EXPECT_EQ(tasks.running(), 1u) << "its watch";
            closed = co_await tasks.close(2s);
        },
        asio::detached);
    io.run_for(5s);  // (a watch that outlived the scope would keep it busy for its idle hour)
    EXPECT_EQ(closed, true) << "the watch ended with the scope";
    ASSERT_TRUE(reader.starts_with("pid ")) << reader;
    pool.reset();  // kills the worker, which nobody reaps once the scope has closed: reaped here
    const pid_t pid = std::stoi(reader.substr(4));
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status));
}

}  // namespace
