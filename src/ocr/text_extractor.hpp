#pragma once
// Text extraction: the text of an image file, or of an image's bytes, as the Tesseract OCR
// program writes it. One road for both: a file is read once, here; the bytes are checked (a
// format Tesseract reads, the pixels their header declares) and then read by a warm worker
// (worker_pool.hpp) or given to the `tesseract` program on its standard input.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cancellation.hpp"
#include "error.hpp"
#include "ocr/ocr_runner.hpp"
#include "ocr/tesseract_command.hpp"
#include "ocr/word_table.hpp"

namespace ocr {

struct ExtractedText {
    std::string Text;          // trimmed, never empty
    double Confidence = 85.0;  // always 85.0
    std::string Language = "eng";
    std::optional<std::vector<Word>> Words{};         // when asked for (ReadOptions::words)
    std::optional<std::vector<std::string>> Pages{};  // when asked for (ReadOptions::pages)
};

// What a reading gives besides the text, each only when asked for. Either has Tesseract write its
// word table (word_table.hpp) along with the text, from the same recognition; the text stays the
// bytes it is without.
struct ReadOptions {
    bool words = false;  // every word with its box (ExtractedText::Words)
    bool pages = false;  // the text of each page, trimmed as the text is (ExtractedText::Pages)
    // The image enhanced for small screen text before it is read (enhance.hpp): by a worker only;
    // the pixel limit holds for the enlarged image, and word boxes are given in the image's own
    // coordinates.
    bool enhance = false;
    bool word_table() const { return words || pages; }
};

// Carries ExtractFromFile and ExtractFromBytes; holds no state of its own (the runner holds the
// bounds and the places to run).
struct TextExtractor {
    OcrRunner& runner;

    // Locates Tesseract, reads the image file once (a regular file of a format Tesseract reads,
    // within the size and pixel limits), reads its text and trims it. The reading waits for one of
    // the runner's places; it is killed when `cancel` (if given) fires. `language` is Tesseract's
    // -l ("eng+deu"), checked against the languages it has; empty means "eng", unchecked, as it
    // always was. `psm` is the page segmentation mode (check_psm()'s); `options` what else to give.
    boost::asio::awaitable<Result<ExtractedText>> ExtractFromFile(std::string imagePath,
                                                                  Cancellation* cancel = nullptr,
                                                                  std::string language = {},
                                                                  int psm = default_psm,
                                                                  ReadOptions options = {}) const;

    // The same for an image held in memory: `image` is the image file's bytes (no file is
    // written).
    boost::asio::awaitable<Result<ExtractedText>> ExtractFromBytes(std::string image,
                                                                   Cancellation* cancel = nullptr,
                                                                   std::string language = {},
                                                                   int psm = default_psm,
                                                                   ReadOptions options = {}) const;
};

// What to read: a file named by its path, or the bytes of one.
struct ImageInput {
    std::string path;                  // read when `bytes` is not set
    std::optional<std::string> bytes;  // the image itself
};

// ExtractFromFile or ExtractFromBytes once Tesseract has been looked up: `tesseract` is the
// program to run, empty when none was found. Tests hand it a program of their own.
boost::asio::awaitable<Result<ExtractedText>> extract_with(OcrRunner& runner, std::string tesseract,
                                                           ImageInput image, std::string language = {},
                                                           Cancellation* cancel = nullptr,
                                                           int psm = default_psm, ReadOptions options = {});

// The bytes of the image `image` names or holds, read once and checked: a path must be one a
// client may name (client_path.hpp) and a regular file within `limits.max_image_bytes`
// (platform::read_image_file), bytes within that size too; both must begin as an image_format()
// and declare at most `limits.max_image_pixels` pixels (check_image_pixels()). Paths in the
// errors are cut by quotable(). This reads on the calling thread: extract_with() makes the same
// checks but reads a file away from the I/O thread (platform::ImageFileReader), giving up with
// "cannot read image file: PATH: timed out after N s" once the OCR time-out has passed.
Result<std::string> checked_image_bytes(ImageInput image, const OcrSettings& limits);

// The format of the image file whose bytes begin `bytes`, by the signatures Tesseract's image
// library (Leptonica) goes by: "PNG", "JPEG", "TIFF", "BMP", "PNM", "GIF", "WebP" or
// "JPEG 2000"; empty for anything else. (Tesseract reads standard input that is no image as a
// list of file names to read, so nothing else is ever given to it.)
std::string_view image_format(std::string_view bytes);

}  // namespace ocr
