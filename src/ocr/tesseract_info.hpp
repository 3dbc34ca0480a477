#pragma once
// What a Tesseract installation offers: its version and its languages. Asked of the program once
// per executable path and kept for the life of the process (a language installed later is seen
// after a restart).

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error.hpp"
#include "ocr/run_stop.hpp"

namespace ocr {

struct TesseractInfo {
    std::string Version;                 // the first line of `tesseract --version`; may be empty
    std::vector<std::string> Languages;  // `tesseract --list-langs`, in its order
    std::string DataFolder;              // where that list says the language data are; may be empty
};

// The readings of each Tesseract executable's information, kept per path. Only touched from the
// one I/O thread: no lock.
class TesseractInfoCache {
public:
    // `stop` kills the readings' runs and counts them.
    explicit TesseractInfoCache(RunStop& stop) : stop_(stop) {}

    // The information of the Tesseract at `tesseract`. The first call for a path runs the program
    // (each run killed after 10 s); calls meanwhile wait for that reading and get its answer. A
    // reading whose language list fails is not kept: its error is returned, and the next call
    // tries again.
    boost::asio::awaitable<Result<TesseractInfo>> get(std::string tesseract);

private:
    RunStop& stop_;
    struct Reading;
    struct Entry {
        std::optional<TesseractInfo> info;  // once read
        std::shared_ptr<Reading> reading;   // while a reading is under way
    };
    std::map<std::string, Entry, std::less<>> entries_;
};

// The names that `tesseract --list-langs` prints: one a line after the header line (`List of
// available languages in "DIR" (N):`), each trimmed of blanks and carriage returns; blank lines
// are skipped.
std::vector<std::string> parse_language_list(std::string_view output);

// Whether `lang` is a language request Tesseract's -l can take as it is: one or more names of
// ASCII letters, digits and "_", joined by "+", 255 characters at most (no installation has that
// many languages to combine; the bound keeps the checks and the command line small).
bool valid_language(std::string_view lang);

// The valid request `lang` with each name at its first place only, in request order (the order
// Tesseract reads the languages in): "eng+deu+eng" is "eng+deu". Tesseract itself loads a name
// given twice once, so both read alike.
std::string distinct_languages(std::string_view lang);

// The names of the valid request `lang` that `installed` lacks, in request order, each once.
std::vector<std::string> missing_languages(std::string_view lang, const std::vector<std::string>& installed);

}  // namespace ocr
