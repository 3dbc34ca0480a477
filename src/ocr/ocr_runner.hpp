#pragma once
// The OCR side of the service: its bounds, the places to run Tesseract with the line of
// extractions that wait for one, what each Tesseract installation offers, and the warm workers
// that read in its stead. One per process, built at start-up and passed to whoever extracts; only
// touched from the one I/O thread. Its background work (workers' watches and reapers, the reapers
// of image file readers) runs in the service's task scope, which must have ended it (closed, or
// its I/O context gone) before the runner goes.

#include <algorithm>
#include <set>
#include <string>

#include "memory_budget.hpp"
#include "ocr/run_stop.hpp"
#include "ocr/tesseract_info.hpp"
#include "ocr/worker_location.hpp"
#include "ocr/worker_pool.hpp"
#include "platform/image_file_reader.hpp"
#include "settings.hpp"
#include "slots.hpp"
#include "task_scope.hpp"

namespace ocr {

struct OcrRunner {
    // `settings.jobs` must be at least 1 here (start-up turns 0 into the number of cores).
    // `memory`: what the image files read for extractions are held within, with the request
    // bodies; `tasks`: the service's background work.
    OcrRunner(const OcrSettings& settings, MemoryBudget& memory, TaskScope& tasks)
        : settings(settings),
          memory(memory),
          files(file_reads_at_once, tasks),
          runs(std::max<std::size_t>(settings.jobs, 1), settings.queue),
          tesseract_info(stop),
          workers(this->settings, stop, tasks,
                  settings.engine != OcrEngine::command_line ? find_ocr_worker() : std::string()) {}
    OcrRunner(const OcrRunner&) = delete;
    OcrRunner& operator=(const OcrRunner&) = delete;

    // The most image files read at once, each away from the I/O thread (a stuck one counts until
    // it ends); the others wait in line.
    static constexpr std::size_t file_reads_at_once = 4;

    const OcrSettings settings;
    MemoryBudget& memory;
    platform::ImageFileReader files;  // reads the image files clients name
    Slots runs;    // Tesseract runs (or worker reads) at once, and the line of those waiting
    RunStop stop;  // ends every run (and every wait for one) when the service stops
    TesseractInfoCache tesseract_info;
    WorkerPool workers;  // after `stop`, which counts them until they are reaped
    // Why the command line read instead of a worker, each logged once (a bounded number of them).
    std::set<std::string> fallbacks_logged;
};

}  // namespace ocr
