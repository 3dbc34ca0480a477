/*
 * Cuts the data folder out of the command line's language listing, and compares a worker's hello
 * with the command line by exact text, version before folder.
 */
#include "ocr/worker_match.hpp"

namespace ocr {

std::string language_data_folder(std::string_view list_langs_output) {
    constexpr std::string_view lead = "List of available languages in \"";
    // With no line feed, find gives npos and substr takes the whole output.
    const std::string_view line = list_langs_output.substr(0, list_langs_output.find('\n'));
    if (!line.starts_with(lead)) return {};
    const std::string_view rest = line.substr(lead.size());
    // The folder is the text up to the last quotation mark (a folder may hold one itself).
    const std::size_t end = rest.rfind('"');
    if (end == std::string_view::npos) return {};
    return std::string(rest.substr(0, end));
}

Status check_worker_matches(const worker_protocol::Hello& hello, std::string_view version_line,
                            std::string_view data_folder) {
    // The hello's version is bare: "5.3.0" becomes "tesseract 5.3.0" to compare with the line.
    const std::string worker_version = "tesseract " + hello.version;
    if (worker_version != version_line)
        return Error{"the worker's library is " + worker_version + ", the command line " +
                     std::string(version_line)};
    // An unknown (empty) folder is refused even when the worker's own path is empty too.
    if (data_folder.empty() || hello.data_path != data_folder)
        return Error{"the worker's language data are in " + hello.data_path + ", the command line's in " +
                     std::string(data_folder)};
    return Status{};
}

}  // namespace ocr
