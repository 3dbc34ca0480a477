#include "ocr/text_extractor.hpp"

#include <vector>

#include "ocr/tesseract_info.hpp"
#include "platform/environment.hpp"
#include "platform/executable.hpp"
#include "platform/file_system.hpp"
#include "platform/install_paths.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "slots.hpp"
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
    if (!imagePath.starts_with('-') && imagePath != "stdin") return imagePath;
    return std::string(platform::current_directory_prefix()) + imagePath;
}

std::string_view image_format(std::string_view bytes) {
    const auto starts = [bytes](std::string_view signature) { return bytes.starts_with(signature); };
    // Leptonica needs 12 bytes to tell; no image is smaller.
    if (bytes.size() < 12) return {};
    if (starts("\x89PNG\r\n\x1a\n")) return "PNG";
    if (starts("\xff\xd8")) return "JPEG";
    if (starts("II") || starts("MM")) return "TIFF";
    if (starts("BM")) return "BMP";
    if (bytes[0] == 'P' && bytes[1] >= '1' && bytes[1] <= '7') return "PNM";
    if (starts("GIF87a") || starts("GIF89a")) return "GIF";
    if (starts("RIFF") && bytes.substr(8, 4) == "WEBP") return "WebP";
    if (starts("\xff\x4f\xff\x51") || starts(std::string_view("\0\0\0\x0cjP  \r\n\x87\n", 12)))
        return "JPEG 2000";
    return {};
}

std::string findTesseractPath() {
    if (auto found = platform::look_path("tesseract"); !found.empty()) return found;
    return platform::first_existing(platform::tesseract_candidates(platform::get_env("USERNAME")));
}

namespace {

ExtractionLimits& limits() {
    static ExtractionLimits instance;
    return instance;
}

// The places to run Tesseract, and the line of extractions waiting for one. (One I/O thread.)
Slots& runs() {
    static Slots instance(limits().jobs, limits().queue);
    return instance;
}

}  // namespace

void set_extraction_limits(const ExtractionLimits& l) {
    limits() = l;
    runs().resize(l.jobs, l.queue);
}

const ExtractionLimits& extraction_limits() {
    return limits();
}

boost::asio::awaitable<Result<ExtractedText>> TextExtractor::ExtractFromFile(std::string imagePath,
                                                                             Cancellation* cancel,
                                                                             std::string language) const {
    // (g++ 12 mishandles a braced list as an argument inside a co_await expression: name it.)
    ImageInput image{std::move(imagePath), std::nullopt};
    co_return co_await extract_with(findTesseractPath(), std::move(image), std::move(language), cancel);
}

boost::asio::awaitable<Result<ExtractedText>> TextExtractor::ExtractFromBytes(std::string image,
                                                                              Cancellation* cancel,
                                                                              std::string language) const {
    ImageInput input{{}, std::move(image)};
    co_return co_await extract_with(findTesseractPath(), std::move(input), std::move(language), cancel);
}

namespace {

// Why the image named or held by `image` is not given to Tesseract, if it is not.
Status check_image(const ImageInput& image) {
    if (image.bytes) {
        const std::string& bytes = *image.bytes;
        if (bytes.size() > limits().max_image_bytes)
            return Error{"image too large: " + std::to_string(bytes.size()) + " bytes (the limit is " +
                         std::to_string(limits().max_image_bytes) + ")"};
        if (image_format(bytes).empty())
            return Error{"image format not recognised (PNG, JPEG, TIFF, BMP, PNM, GIF, WebP or JPEG 2000)"};
        return Status{};
    }
    const std::string& imagePath = image.path;
    // A NUL byte would end the path early for the system: "x.png\0.txt" would name x.png.
    if (imagePath.find('\0') != std::string::npos) return Error{"invalid image path"};
    // A device or another host's file (Windows) is refused before any file-system call reaches it.
    if (!platform::is_acceptable_client_path(imagePath)) return Error{"not a regular file: " + imagePath};
    if (platform::file_status(imagePath) == platform::FileStatus::does_not_exist)
        return Error{"image file not found: " + imagePath};
    // Only a regular file is given to Tesseract: a device (/dev/zero), a FIFO or a directory would
    // make it read for ever, hang or abort.
    const platform::FileCheck file = platform::check_file(imagePath);
    if (file.kind == platform::FileKind::other) return Error{"not a regular file: " + imagePath};
    if (file.kind == platform::FileKind::regular && file.size > limits().max_image_bytes)
        return Error{"image too large: " + imagePath};
    return Status{};
}

// Why Tesseract at `tesseract` cannot read `language` (a request that is not empty), if it cannot.
boost::asio::awaitable<Status> check_language(const std::string& tesseract, const std::string& language) {
    if (!valid_language(language)) co_return Error{"invalid language: " + language};
    Result<TesseractInfo> info = co_await tesseract_info(tesseract);
    if (!info.ok())
        co_return prefixed("cannot list the installed languages (using " + tesseract + "): ", info.error());
    const std::vector<std::string>& installed = info.value().Languages;
    const std::vector<std::string> missing = missing_languages(language, installed);
    if (missing.empty()) co_return Status{};
    std::string text = "language not installed: ";
    for (std::size_t i = 0; i < missing.size(); ++i) text.append(i == 0 ? "" : ", ").append(missing[i]);
    text += " (installed: ";
    for (std::size_t i = 0; i < installed.size(); ++i) text.append(i == 0 ? "" : ", ").append(installed[i]);
    if (installed.empty()) text += "none";
    co_return Error{text + ")"};
}

}  // namespace

boost::asio::awaitable<Result<ExtractedText>> extract_with(std::string tesseract, ImageInput image,
                                                           std::string language, Cancellation* cancel) {
    if (tesseract.empty()) co_return Error{"tesseract not found - install from " + std::string(install_page)};
    if (Status checked = check_image(image); !checked.ok()) co_return checked.error();
    if (!language.empty()) {
        if (Status checked = co_await check_language(tesseract, language); !checked.ok())
            co_return checked.error();
    } else {
        language = "eng";
    }

    Slots::Lease place = co_await runs().take(cancel);
    if (!place) {
        if (cancel && cancel->cancelled()) co_return Error{"the client has gone"};
        co_return Error{"too many extractions waiting"};
    }

    // Tesseract reads the image from its standard input when its name is "stdin".
    std::vector<std::string> args{image.bytes ? std::string("stdin") : image_argument(image.path),
                                  "stdout",
                                  "-l",
                                  language,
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
    const platform::RunLimits run_limits{limits().timeout, limits().memory_bytes, cancel};
    platform::RunOutcome run = co_await platform::run_and_collect(tesseract, std::move(args), std::move(env),
                                                                  run_limits, std::move(image.bytes));
    if (run.end == platform::RunEnd::timed_out)
        co_return Error{"tesseract timed out after " + std::to_string(limits().timeout.count()) +
                        " s (using " + tesseract + ")"};
    if (!run.output.ok())
        co_return prefixed("tesseract failed (using " + tesseract + "): ", run.output.error());

    std::string_view text = trim_white_space(run.output.value());
    if (text.empty()) co_return Error{"no text found in image"};
    co_return ExtractedText{std::string(text), 85.0, std::move(language)};
}
