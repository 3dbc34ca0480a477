/*
 * Fills in just the error text of a default result and returns it.
 */
#include "screenshot/capture.hpp"

namespace screenshot {

Result<CaptureResult> CaptureArea() {
    CaptureResult result;
    result.Error = "Area capture not supported on this platform yet";
    return result;
}

}  // namespace screenshot
