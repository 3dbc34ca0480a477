#pragma once
// The OCR side of the service: its bounds, the places to run Tesseract with the line of
// extractions that wait for one, and what each Tesseract installation offers. One per process,
// built at start-up and passed to whoever extracts; only touched from the one I/O thread.

#include <algorithm>

#include "ocr/run_stop.hpp"
#include "ocr/tesseract_info.hpp"
#include "settings.hpp"
#include "slots.hpp"

struct OcrRunner {
    // `settings.jobs` must be at least 1 here (start-up turns 0 into the number of cores).
    explicit OcrRunner(const OcrSettings& settings)
        : settings(settings), runs(std::max<std::size_t>(settings.jobs, 1), settings.queue) {
        tesseract_info.stop = &stop;
    }
    OcrRunner(const OcrRunner&) = delete;
    OcrRunner& operator=(const OcrRunner&) = delete;

    const OcrSettings settings;
    Slots runs;    // Tesseract runs at once, and the line of those waiting
    RunStop stop;  // ends every run (and every wait for one) when the service stops
    TesseractInfoCache tesseract_info;
};
