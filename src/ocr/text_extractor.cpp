#include "ocr/text_extractor.hpp"

#include <vector>

#include "platform/environment.hpp"
#include "platform/executable.hpp"
#include "platform/file_system.hpp"
#include "platform/install_paths.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "utf8.hpp"

namespace {

constexpr std::string_view install_page = "https://tesseract-ocr.github.io/tessdoc/Installation.html";

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// The start of the UTF-8 character that ends just before `end`, or end - 1 for a stray byte.
std::size_t last_rune_start(std::string_view s, std::size_t end) {
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto rune = utf8::decode(s, start);
    return start + rune.size == end ? start : end - 1;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto rune = utf8::decode(text, begin);
        if (!rune.valid || !is_white_space(rune.code)) break;
        begin += rune.size;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = last_rune_start(text, end);
        auto rune = utf8::decode(text, start);
        if (!rune.valid || start + rune.size != end || !is_white_space(rune.code)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string image_argument(const std::string& imagePath) {
    if (!imagePath.starts_with('-')) return imagePath;
    return std::string(platform::current_directory_prefix()) + imagePath;
}

std::string findTesseractPath() {
    if (auto found = platform::look_path("tesseract"); !found.empty()) return found;
    return platform::first_existing(platform::tesseract_candidates(platform::get_env("USERNAME")));
}

boost::asio::awaitable<Result<ExtractedText>> TextExtractor::ExtractFromFile(std::string imagePath) const {
    co_return co_await extract_with(findTesseractPath(), std::move(imagePath));
}

boost::asio::awaitable<Result<ExtractedText>> extract_with(std::string tesseract, std::string imagePath) {
    if (tesseract.empty()) co_return Error{"tesseract not found - install from " + std::string(install_page)};

    // A device or another host's file (Windows) is refused before any file-system call reaches it.
    if (!platform::is_acceptable_client_path(imagePath)) co_return Error{"not a regular file: " + imagePath};
    if (platform::file_status(imagePath) == platform::FileStatus::does_not_exist)
        co_return Error{"image file not found: " + imagePath};

    std::vector<std::string> args{image_argument(imagePath),
                                  "stdout",
                                  "-l",
                                  "eng",
                                  "--psm",
                                  "6",
                                  "--oem",
                                  "3",
                                  "-c",
                                  "tessedit_create_hocr=0",
                                  "-c",
                                  "tessedit_create_tsv=0",
                                  "-c",
                                  "tessedit_create_pdf=0"};
    // Tesseract's OpenMP threads oversubscribe the cores when several extractions run at once.
    std::vector<std::string> env{"OMP_THREAD_LIMIT=1"};
    auto run = co_await platform::run_and_collect(tesseract, std::move(args), std::move(env));
    if (!run) co_return prefixed("tesseract failed (using " + tesseract + "): ", run.error());

    std::string_view text = trim_white_space(run.value());
    if (text.empty()) co_return Error{"no text found in image"};
    co_return ExtractedText{std::string(text)};
}
