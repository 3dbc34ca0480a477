#pragma once
// The size an image file declares, read from its headers alone (nothing is decoded), for each
// format the service gives to OCR: PNG, JPEG, TIFF, BMP, PNM, GIF, WebP and JPEG 2000. The
// decoders allocate what the header declares, so a small file can declare gigabytes of pixels;
// this is how such a file is refused before any decoder sees it.
//
// Hand-written: the service links no image decoder (images are decoded by Tesseract and the OCR
// worker, in processes of their own, so that a decoder's fault or appetite is theirs), and the
// fields read here are a few bytes at fixed places of each format.

#include <cstdint>
#include <string_view>

#include "error.hpp"

namespace ocr {

// The default limit of the pixels an image may declare: 64M (64 * 2^20).
inline constexpr std::uint64_t default_max_image_pixels = std::uint64_t{64} << 20;

struct ImageSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct DeclaredSize {
    ImageSize largest;              // the largest page or frame, by pixels
    std::uint32_t pages = 1;        // pages (TIFF) or frames (GIF) found; 1 elsewhere
    std::uint64_t held_pixels = 0;  // what the decoder holds at once: the largest page's pixels,
                                    // or for a GIF every frame's (its reader decodes them all)
};

// The size declared by the image file `bytes`. A TIFF counts every page of its directory chain
// (they are read one after another), each measured as libtiff measures it; a TIFF any page of
// which cannot be measured so, or whose chain comes back to a directory, is refused. A GIF counts
// its logical screen and every frame up to its end or the first block that cannot be read. A
// JPEG 2000 file counts both its image header box and its code stream's size. PNM numbers above
// 2^32 - 1 read as 2^32 - 1.
// Error: "image header not readable" (unknown format, or a header cut short or malformed).
Result<DeclaredSize> read_declared_size(std::string_view bytes);

// Why the image file `bytes` is refused for its size, if it is: "image too large: WxH pixels"
// when its largest page or frame has more than `max_pixels` pixels, "image too large: N frames
// of up to WxH pixels" when a GIF's frames together have, or the error of read_declared_size.
Status check_image_pixels(std::string_view bytes, std::uint64_t max_pixels);

}  // namespace ocr
