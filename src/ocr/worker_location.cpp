#include "ocr/worker_location.hpp"

#include "platform/executable.hpp"
#include "platform/os.hpp"

namespace ocr {

// VELK_WORKER_INSTALL_FOLDER: the worker's installed folder relative to the service's, set by
// CMake from the installation folders ("../libexec/velk-backend").

std::vector<std::string> ocr_worker_candidates() {
    if constexpr (platform::this_os == platform::Os::windows) return {};
    const std::string folder = platform::own_program_folder();
    if (folder.empty()) return {};
    const std::string base = folder == "/" ? folder : folder + "/";
    return {base + "velk-ocr-worker", base + VELK_WORKER_INSTALL_FOLDER "/velk-ocr-worker"};
}

std::string find_ocr_worker() {
    for (const std::string& candidate : ocr_worker_candidates())
        if (platform::is_program_file(candidate)) return candidate;
    return {};
}

}  // namespace ocr
