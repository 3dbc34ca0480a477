/*
 * Finds the Ollama executable by searching PATH first and then a list of usual installation
 * places, chosen at compile time for the platform.
 */
#include "llm/ollama_location.hpp"

#include "platform/os.hpp"

namespace llm {

std::vector<std::string> windows_ollama_candidates(const platform::WindowsFolders& folders) {
    std::vector<std::string> list = {
        "C:\\Users\\" + folders.username + "\\AppData\\Local\\Programs\\Ollama\\ollama.exe",
        "C:\\Program Files\\Ollama\\ollama.exe",
        "C:\\Program Files (x86)\\Ollama\\ollama.exe",
    };
    // The fixed paths above assume drive C; these two follow the folders the system reports, and
    // come last so that the fixed ones win.
    platform::add_windows_candidate(list, folders.local_app_data, "Programs\\Ollama\\ollama.exe");
    platform::add_windows_candidate(list, folders.program_files, "Ollama\\ollama.exe");
    return list;
}

std::vector<std::string> ollama_candidates() {
    using platform::Os;
    if constexpr (platform::this_os == Os::windows)
        return windows_ollama_candidates(platform::windows_folders());
    if constexpr (platform::this_os == Os::macos)
        return {"/opt/homebrew/bin/ollama", "/usr/local/bin/ollama"};
    // Reached on every platform other than Windows and macOS.
    return {"/usr/local/bin/ollama", "/usr/bin/ollama"};
}

std::string findOllamaPath() {
    if (auto found = platform::look_path("ollama"); !found.empty()) return found;
    return platform::first_existing(ollama_candidates());
}

}  // namespace llm
