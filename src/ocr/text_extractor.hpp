#pragma once
// Text extraction: runs the Tesseract OCR program on an image file, or on an image's bytes given
// on its standard input, and takes the text it writes.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cancellation.hpp"
#include "error.hpp"
#include "ocr/ocr_runner.hpp"

struct ExtractedText {
    std::string Text;          // trimmed, never empty
    double Confidence = 85.0;  // always 85.0
    std::string Language = "eng";
};

// Carries ExtractFromFile and ExtractFromBytes; holds no state of its own (the runner holds the
// bounds and the places to run).
struct TextExtractor {
    OcrRunner& runner;

    // Locates Tesseract, checks the image path, runs Tesseract on it and trims its output. The run
    // waits for one of the runner's places; it is killed when `cancel` (if given) fires.
    // `language` is Tesseract's -l ("eng+deu"), checked against the languages it has; empty means
    // "eng", unchecked, as it always was.
    boost::asio::awaitable<Result<ExtractedText>> ExtractFromFile(std::string imagePath,
                                                                  Cancellation* cancel = nullptr,
                                                                  std::string language = {}) const;

    // The same for an image held in memory: `image` is the image file's bytes, which Tesseract
    // reads from its standard input (no file is written). Only an image of a format Tesseract
    // reads (image_format) is given to it.
    boost::asio::awaitable<Result<ExtractedText>> ExtractFromBytes(std::string image,
                                                                   Cancellation* cancel = nullptr,
                                                                   std::string language = {}) const;
};

// What to read: a file named by its path, or the bytes of one.
struct ImageInput {
    std::string path;                  // read when `bytes` is not set
    std::optional<std::string> bytes;  // the image itself, given on Tesseract's standard input
};

// ExtractFromFile or ExtractFromBytes once Tesseract has been looked up: `tesseract` is the
// program to run, empty when none was found. Tests hand it a program of their own.
boost::asio::awaitable<Result<ExtractedText>> extract_with(OcrRunner& runner, std::string tesseract,
                                                           ImageInput image, std::string language = {},
                                                           Cancellation* cancel = nullptr);

// The format of the image file whose bytes begin `bytes`, by the signatures Tesseract's image
// library (Leptonica) goes by: "PNG", "JPEG", "TIFF", "BMP", "PNM", "GIF", "WebP" or
// "JPEG 2000"; empty for anything else. (Tesseract reads standard input that is no image as a
// list of file names to read, so nothing else is ever given to it.)
std::string_view image_format(std::string_view bytes);

// The argument that names `imagePath` to Tesseract: unchanged, except that a path beginning with
// "-" (which Tesseract would read as an option) or the path "stdin" (which it would take for its
// standard input) gets a "./" (".\" on Windows) in front.
std::string image_argument(const std::string& imagePath);
