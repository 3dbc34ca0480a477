#pragma once
// Where the service finds its OCR worker program, velk-ocr-worker.

#include <string>
#include <vector>

namespace ocr {

// The places looked at, in order: beside the service's own program (a build tree), then the
// private program folder of an installation (`<prefix>/libexec/velk-backend/`, found from the
// service's `<prefix>/bin/`). None on Windows, which has no worker: the command line reads there.
std::vector<std::string> ocr_worker_candidates();

// The first candidate that is a program (a regular file with an execute bit), or empty text.
std::string find_ocr_worker();

}  // namespace ocr
