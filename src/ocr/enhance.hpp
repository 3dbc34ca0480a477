#pragma once
// The enhancement for small screen text, made on a decoded page before Tesseract reads it (the OCR
// worker, on request): a dark image is inverted (dark text on light reads sooner and better), the
// image is enlarged twice with a Catmull-Rom cubic (Tesseract reads 11-13 px screen text with
// fewer errors at twice the size) and framed with 10 px of its background colour (text that
// touches the edge is read as well as text inside). Its geometry is in enhance_geometry.hpp.

#include <allheaders.h>

#include <memory>

#include "error.hpp"
#include "ocr/enhance_geometry.hpp"

namespace ocr {

struct PixDeleter {
    void operator()(Pix* pix) const { pixDestroy(&pix); }
};
using PixPointer = std::unique_ptr<Pix, PixDeleter>;

// The enhanced image of `source` (which stays as it was): 8-bit grey when the source is grey (or of
// fewer bits, or with a grey colour map), else 32-bit RGB; a source's alpha is first blended onto
// white, as Tesseract does with a PNG's; its size is enhanced_size(source's) and its resolution,
// where the source has one, twice the source's.
//  1. The mean luminance (of a grey copy) below one half (127.5 of 255): the image is inverted.
//  2. Enlarged twice, every channel resampled with a Catmull-Rom cubic (stb_image_resize), edges
//     clamped.
//  3. A border of enhance_border pixels on each side, of the background colour: the most common
//     colour of the outer 1-pixel frame of the (inverted) source, the darker on a tie.
// Error: "image too large to enhance" (an enlarged side past what an int holds), or "cannot
// enhance the image" (Leptonica or the resampler failed: out of memory).
Result<PixPointer> enhanced(Pix* source);

// The mean luminance of `pix` (0-255; Leptonica's luminance weights for colour), as step 1 reads
// it; a negative number when it cannot be measured.
double mean_luminance(Pix* pix);

}  // namespace ocr
