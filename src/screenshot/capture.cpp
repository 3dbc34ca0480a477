#include "screenshot/capture.hpp"

Result<CaptureResult> CaptureArea() {
    CaptureResult result;
    result.Error = "Area capture not supported on this platform yet";
    return result;
}
