#pragma once
// The geometry of the enhancement for small screen text (enhance.hpp), without Leptonica: the size
// of the image it makes, so that a pixel limit can be held against the enlarged image before it
// is made, and the map from the enlarged image's coordinates back to those of the image sent,
// for word boxes.

#include <algorithm>
#include <cstdint>

#include "ocr/image_size.hpp"

namespace ocr {

// The enhancement enlarges by this factor, then adds this many pixels of background on each side.
inline constexpr int enhance_scale = 2;
inline constexpr int enhance_border = 10;

// The size of the enhanced image of a `source` image, in 64 bits (no overflow for any 32-bit size).
struct EnlargedSize {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    constexpr std::uint64_t pixels() const { return width * height; }
};

constexpr EnlargedSize enhanced_size(ImageSize source) {
    return {std::uint64_t{source.width} * enhance_scale + 2 * enhance_border,
            std::uint64_t{source.height} * enhance_scale + 2 * enhance_border};
}

// The coordinate of the source image, 0 to `source_extent` (the source's width for an x, its height
// for a y), at which the enhanced image's `enlarged` lies: (enlarged - border) / scale, rounded
// down (`round_up`: up, for the right or bottom edge of a box, so that the box keeps covering
// what it covered), then clamped: the border maps to the source's edge.
constexpr std::int64_t source_coordinate(std::int64_t enlarged, std::uint32_t source_extent,
                                         bool round_up = false) {
    const std::int64_t inside = enlarged - enhance_border + (round_up ? enhance_scale - 1 : 0);
    // Floor division: a coordinate inside the left or top border is below 0 before clamping.
    const std::int64_t scaled =
        inside >= 0 ? inside / enhance_scale : -((-inside + enhance_scale - 1) / enhance_scale);
    return std::clamp<std::int64_t>(scaled, 0, source_extent);
}

// A box by its edges, right and bottom exclusive (as Tesseract's word boxes).
struct PixelBox {
    std::int64_t left = 0;
    std::int64_t top = 0;
    std::int64_t right = 0;
    std::int64_t bottom = 0;
    friend constexpr bool operator==(const PixelBox&, const PixelBox&) = default;
};

// The box of the source image that `enlarged`, a box of its enhanced image, covers.
constexpr PixelBox source_box(PixelBox enlarged, ImageSize source) {
    return {source_coordinate(enlarged.left, source.width), source_coordinate(enlarged.top, source.height),
            source_coordinate(enlarged.right, source.width, true),
            source_coordinate(enlarged.bottom, source.height, true)};
}

}  // namespace ocr
