#pragma once
// Screen-area capture. Not available on this platform: every call says so in its result.

#include <cstdint>
#include <string>

#include "error.hpp"

namespace screenshot {

struct CaptureResult {
    bool Success = false;
    std::string Data;
    std::string Path;
    std::int64_t Timestamp = 0;
    std::string Error;
};

// A new result reporting that capture is not available; the error is always absent.
Result<CaptureResult> CaptureArea();

}  // namespace screenshot
