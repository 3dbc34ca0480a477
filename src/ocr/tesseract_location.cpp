/*
 * Locates the Tesseract executable, falling back from the PATH search to a list of full paths that
 * is picked at compile time for the platform. The order of a list is its priority, since the first
 * existing entry wins.
 */
#include "ocr/tesseract_location.hpp"

#include "platform/os.hpp"

namespace ocr {

std::vector<std::string> windows_tesseract_candidates(const platform::WindowsFolders& folders) {
    std::vector<std::string> list = {
        "C:\\Program Files\\Tesseract-OCR\\tesseract.exe",
        "C:\\Program Files (x86)\\Tesseract-OCR\\tesseract.exe",
        "C:\\Users\\" + folders.username + "\\AppData\\Local\\Tesseract-OCR\\tesseract.exe",
    };
    platform::add_windows_candidate(list, folders.local_app_data, "Programs\\Tesseract-OCR\\tesseract.exe");
    platform::add_windows_candidate(list, folders.program_files, "Tesseract-OCR\\tesseract.exe");
    return list;
}

std::vector<std::string> tesseract_candidates() {
    using platform::Os;
    // Outside a template the branch not taken is still compiled, so the Windows functions must be
    // declared on every platform.
    if constexpr (platform::this_os == Os::windows)
        return windows_tesseract_candidates(platform::windows_folders());
    if constexpr (platform::this_os == Os::macos)
        return {"/opt/homebrew/bin/tesseract", "/usr/local/bin/tesseract"};
    // Reached on whatever is neither Windows nor macOS.
    return {"/usr/bin/tesseract", "/usr/local/bin/tesseract"};
}

std::string findTesseractPath() {
    if (auto found = platform::look_path("tesseract"); !found.empty()) return found;
    return platform::first_existing(tesseract_candidates());
}

}  // namespace ocr
