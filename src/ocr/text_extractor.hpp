#pragma once
// Text extraction: runs the Tesseract OCR program on an image file and takes the text it writes.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cancellation.hpp"
#include "error.hpp"

struct ExtractedText {
    std::string Text;          // trimmed, never empty
    double Confidence = 85.0;  // always 85.0
    std::string Language = "eng";
};

// The default cap of a Tesseract run's address space. A sanitized build's children (the test
// stand-ins) reserve terabytes of address space at start, so no cap can apply to them.
#ifdef VELK_NO_ADDRESS_SPACE_CAP
inline constexpr std::uint64_t default_ocr_memory = 0;
#else
inline constexpr std::uint64_t default_ocr_memory = std::uint64_t{2} << 30;
#endif

// Bounds on the work of extractions, for the whole process (set once at start-up).
struct ExtractionLimits {
    std::size_t jobs = 2;                                 // Tesseract runs at once
    std::size_t queue = 64;                               // extractions waiting for a run
    std::chrono::seconds timeout{300};                    // a run is killed after this
    std::uint64_t memory_bytes = default_ocr_memory;      // a run's address space (none: 0)
    std::uint64_t max_image_bytes = 64u << 20;            // larger image files are refused
};
void set_extraction_limits(const ExtractionLimits& limits);
const ExtractionLimits& extraction_limits();

// Holds no state; exists to carry ExtractFromFile.
struct TextExtractor {
    // Locates Tesseract, checks the image path, runs Tesseract on it and trims its output. The run
    // waits for one of the limited places to run; it is killed when `cancel` (if given) fires.
    boost::asio::awaitable<Result<ExtractedText>> ExtractFromFile(std::string imagePath,
                                                                  Cancellation* cancel = nullptr) const;
};

// The Tesseract executable to run: along PATH, else the first fixed installation folder that
// holds one; empty text when none is found. Looked up afresh on every call.
std::string findTesseractPath();

// ExtractFromFile once Tesseract has been looked up: `tesseract` is the program to run, empty when
// none was found. Tests hand it a program of their own.
boost::asio::awaitable<Result<ExtractedText>> extract_with(std::string tesseract, std::string imagePath,
                                                           Cancellation* cancel = nullptr);

// `text` without Unicode White_Space at either end (invalid UTF-8 is not white space).
std::string_view trim_white_space(std::string_view text);

// The argument that names `imagePath` to Tesseract: unchanged, except that a path beginning with
// "-" (which Tesseract would read as an option) gets a "./" (".\" on Windows) in front.
std::string image_argument(const std::string& imagePath);
