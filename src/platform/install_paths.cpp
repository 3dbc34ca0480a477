#include "platform/install_paths.hpp"

namespace platform {

namespace {

std::string per_user(std::string_view username, std::string_view below) {
    std::string path = "C:\\Users\\";
    path.append(username).append(below);
    return path;
}

}  // namespace

std::vector<std::string> windows_ollama_candidates(std::string_view username) {
    return {
        per_user(username, "\\AppData\\Local\\Programs\\Ollama\\ollama.exe"),
        "C:\\Program Files\\Ollama\\ollama.exe",
        "C:\\Program Files (x86)\\Ollama\\ollama.exe",
    };
}

std::vector<std::string> windows_tesseract_candidates(std::string_view username) {
    return {
        "C:\\Program Files\\Tesseract-OCR\\tesseract.exe",
        "C:\\Program Files (x86)\\Tesseract-OCR\\tesseract.exe",
        per_user(username, "\\AppData\\Local\\Tesseract-OCR\\tesseract.exe"),
    };
}

#if defined(_WIN32)

std::vector<std::string> ollama_candidates(std::string_view username) {
    return windows_ollama_candidates(username);
}

std::vector<std::string> tesseract_candidates(std::string_view username) {
    return windows_tesseract_candidates(username);
}

#elif defined(__APPLE__)

std::vector<std::string> ollama_candidates(std::string_view) {
    return {"/opt/homebrew/bin/ollama", "/usr/local/bin/ollama"};
}

std::vector<std::string> tesseract_candidates(std::string_view) {
    return {"/opt/homebrew/bin/tesseract", "/usr/local/bin/tesseract"};
}

#else

std::vector<std::string> ollama_candidates(std::string_view) {
    return {"/usr/local/bin/ollama", "/usr/bin/ollama"};
}

std::vector<std::string> tesseract_candidates(std::string_view) {
    return {"/usr/bin/tesseract", "/usr/local/bin/tesseract"};
}

#endif

}  // namespace platform
