#include "ocr/text_extractor.hpp"

#include <vector>

#include "ocr/client_path.hpp"
#include "ocr/tesseract_info.hpp"
#include "ocr/tesseract_location.hpp"
#include "platform/file_system.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "utf8.hpp"

namespace {

constexpr std::string_view install_page = "https://tesseract-ocr.github.io/tessdoc/Installation.html";

}  // namespace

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

boost::asio::awaitable<Result<ExtractedText>> TextExtractor::ExtractFromFile(std::string imagePath,
                                                                             Cancellation* cancel,
                                                                             std::string language) const {
    // (g++ 12 mishandles a braced list as an argument inside a co_await expression: name it.)
    ImageInput image{std::move(imagePath), std::nullopt};
    co_return co_await extract_with(runner, findTesseractPath(), std::move(image), std::move(language),
                                    cancel);
}

boost::asio::awaitable<Result<ExtractedText>> TextExtractor::ExtractFromBytes(std::string image,
                                                                              Cancellation* cancel,
                                                                              std::string language) const {
    ImageInput input{{}, std::move(image)};
    co_return co_await extract_with(runner, findTesseractPath(), std::move(input), std::move(language),
                                    cancel);
}

namespace {

// Why the image named or held by `image` is not given to Tesseract, if it is not.
Status check_image(const ImageInput& image, const OcrSettings& limits) {
    if (image.bytes) {
        const std::string& bytes = *image.bytes;
        if (bytes.size() > limits.max_image_bytes)
            return Error{"image too large: " + std::to_string(bytes.size()) + " bytes (the limit is " +
                         std::to_string(limits.max_image_bytes) + ")"};
        if (image_format(bytes).empty())
            return Error{"image format not recognised (PNG, JPEG, TIFF, BMP, PNM, GIF, WebP or JPEG 2000)"};
        return Status{};
    }
    const std::string& imagePath = image.path;
    // A NUL byte would end the path early for the system: "x.png\0.txt" would name x.png.
    if (imagePath.find('\0') != std::string::npos) return Error{"invalid image path"};
    // A device or another host's file (Windows) is refused before any file-system call reaches it.
    if (!is_acceptable_client_path(imagePath, limits.allow_network_paths))
        return Error{"not a regular file: " + imagePath};
    if (platform::file_status(imagePath) == platform::FileStatus::does_not_exist)
        return Error{"image file not found: " + imagePath};
    // Only a regular file is given to Tesseract: a device (/dev/zero), a FIFO or a directory would
    // make it read for ever, hang or abort.
    const platform::FileCheck file = platform::check_file(imagePath);
    if (file.kind == platform::FileKind::other) return Error{"not a regular file: " + imagePath};
    if (file.kind == platform::FileKind::regular && file.size > limits.max_image_bytes)
        return Error{"image too large: " + imagePath};
    return Status{};
}

// Why Tesseract at `tesseract` cannot read `language` (a request that is not empty), if it cannot.
boost::asio::awaitable<Status> check_language(TesseractInfoCache& cache, const std::string& tesseract,
                                              const std::string& language) {
    if (!valid_language(language)) co_return Error{"invalid language: " + language};
    Result<TesseractInfo> info = co_await cache.get(tesseract);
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

boost::asio::awaitable<Result<ExtractedText>> extract_with(OcrRunner& runner, std::string tesseract,
                                                           ImageInput image, std::string language,
                                                           Cancellation* cancel) {
    const OcrSettings& limits = runner.settings;
    if (tesseract.empty()) co_return Error{"tesseract not found - install from " + std::string(install_page)};
    if (Status checked = check_image(image, limits); !checked.ok()) co_return checked.error();
    if (!language.empty()) {
        if (Status checked = co_await check_language(runner.tesseract_info, tesseract, language);
            !checked.ok())
            co_return checked.error();
    } else {
        language = "eng";
    }

    // The run ends when its client leaves or the service stops, whichever comes first.
    RunCancel run_cancel(cancel, &runner.stop);
    const Error stopping{"the service is stopping"};
    Slots::Lease place = co_await runner.runs.take(run_cancel.get());
    if (!place) {
        if (cancel && cancel->cancelled()) co_return Error{"the client has gone"};
        if (runner.stop.stopping.cancelled()) co_return stopping;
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
    const platform::RunLimits run_limits{limits.timeout, limits.memory_bytes, run_cancel.get()};
    const RunStop::Count counted(&runner.stop);
    platform::RunOutcome run = co_await platform::run_and_collect(tesseract, std::move(args), std::move(env),
                                                                  run_limits, std::move(image.bytes));
    if (run.end == platform::RunEnd::cancelled && runner.stop.stopping.cancelled()) co_return stopping;
    if (run.end == platform::RunEnd::timed_out)
        co_return Error{"tesseract timed out after " + std::to_string(limits.timeout.count()) + " s (using " +
                        tesseract + ")"};
    if (!run.output.ok())
        co_return prefixed("tesseract failed (using " + tesseract + "): ", run.output.error());

    std::string_view text = utf8::trim_white_space(run.output.value());
    if (text.empty()) co_return Error{"no text found in image"};
    co_return ExtractedText{std::string(text), 85.0, std::move(language)};
}
