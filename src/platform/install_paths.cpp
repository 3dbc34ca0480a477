/*
 * Builds ordered lists of full paths where the Ollama and Tesseract programs may be installed;
 * nothing here checks that a path exists. On Windows the public functions read two environment
 * variables and pass them to a builder, which starts from three fixed paths and lets add_below()
 * append the rest. Elsewhere the lists are constant and the user name is ignored.
 */
#include "platform/install_paths.hpp"

#include <algorithm>

#include "ascii.hpp"
#include "platform/environment.hpp"

namespace platform {

namespace {

// `below` must begin with a backslash, since none is put in after the name; add_below() takes its
// `below` without one.
std::string per_user(std::string_view username, std::string_view below) {
    std::string path = "C:\\Users\\";
    path.append(username).append(below);
    return path;
}

// Appends `folder` and `below` to `list` when `folder` is not empty and the path is not in the
// list already (Windows paths: any letter case).
void add_below(std::vector<std::string>& list, std::string_view folder, std::string_view below) {
    if (folder.empty()) return;
    std::string path(folder);
    // "D:\Apps" gains a backslash and "D:\Apps\" does not, so both give the same text to compare.
    // back() needs the check for empty above.
    if (path.back() != '\\' && path.back() != '/') path.push_back('\\');
    path.append(below);
    if (std::ranges::none_of(list, [&](const std::string& known) { return ascii::iequals(known, path); }))
        list.push_back(std::move(path));
}

}  // namespace

std::vector<std::string> windows_ollama_candidates(const WindowsFolders& folders) {
    std::vector<std::string> list = {
        per_user(folders.username, "\\AppData\\Local\\Programs\\Ollama\\ollama.exe"),
        "C:\\Program Files\\Ollama\\ollama.exe",
        "C:\\Program Files (x86)\\Ollama\\ollama.exe",
    };
    // With LOCALAPPDATA at "C:\Users\ann\AppData\Local" and user "ann", this repeats the first
    // entry and is dropped.
    add_below(list, folders.local_app_data, "Programs\\Ollama\\ollama.exe");
    add_below(list, folders.program_files, "Ollama\\ollama.exe");
    return list;
}

std::vector<std::string> windows_tesseract_candidates(const WindowsFolders& folders) {
    std::vector<std::string> list = {
        "C:\\Program Files\\Tesseract-OCR\\tesseract.exe",
        "C:\\Program Files (x86)\\Tesseract-OCR\\tesseract.exe",
        per_user(folders.username, "\\AppData\\Local\\Tesseract-OCR\\tesseract.exe"),
    };
    // Unlike the per-user entry above, this has "Programs" in it, so the usual LOCALAPPDATA adds a
    // fourth path.
    add_below(list, folders.local_app_data, "Programs\\Tesseract-OCR\\tesseract.exe");
    add_below(list, folders.program_files, "Tesseract-OCR\\tesseract.exe");
    return list;
}

#if defined(_WIN32)

std::vector<std::string> ollama_candidates(std::string_view username) {
    // Named strings, because WindowsFolders holds only views of them during the call.
    const std::string local_app_data = get_env("LOCALAPPDATA");
    const std::string program_files = get_env("ProgramFiles");
    return windows_ollama_candidates({username, local_app_data, program_files});
}

std::vector<std::string> tesseract_candidates(std::string_view username) {
    const std::string local_app_data = get_env("LOCALAPPDATA");
    const std::string program_files = get_env("ProgramFiles");
    return windows_tesseract_candidates({username, local_app_data, program_files});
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
