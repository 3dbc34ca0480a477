#include "ocr/enhance.hpp"

#include <array>
#include <climits>
#include <cstdint>
#include <map>

// Debian's stb (libstb-dev): the resampler's implementation is compiled here alone, its functions
// static to this file. Its code is not held to the project's warnings.
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include <stb/stb_image_resize.h>
#pragma GCC diagnostic pop

namespace ocr {

namespace {

const Error cannot_enhance{"cannot enhance the image"};

// `pix` as 8-bit grey or 32-bit RGB without a colour map or alpha, the forms enhanced() works on.
PixPointer normalised(Pix* pix) {
    PixPointer opaque(pixGetSpp(pix) == 4 && pixGetDepth(pix) == 32 ? pixRemoveAlpha(pix) : pixClone(pix));
    if (!opaque) return nullptr;
    if (pixGetColormap(opaque.get())) {
        PixPointer plain(pixRemoveColormap(opaque.get(), REMOVE_CMAP_BASED_ON_SRC));
        if (!plain) return nullptr;
        opaque = std::move(plain);
    }
    const int depth = pixGetDepth(opaque.get());
    if (depth == 32) {
        // A copy of its own: the steps below change it in place.
        PixPointer rgb(pixCopy(nullptr, opaque.get()));
        if (rgb) pixSetSpp(rgb.get(), 3);
        return rgb;
    }
    if (depth == 8) return PixPointer(pixCopy(nullptr, opaque.get()));
    return PixPointer(pixConvertTo8(opaque.get(), 0));
}

// The most common colour of the outer 1-pixel frame of `pix` (8 or 32 bits), the smaller value on
// a tie; for RGB, its alpha byte is left out.
l_uint32 frame_colour(Pix* pix) {
    const l_int32 width = pixGetWidth(pix);
    const l_int32 height = pixGetHeight(pix);
    const l_uint32 mask = pixGetDepth(pix) == 32 ? 0xffffff00u : 0xffu;
    std::map<l_uint32, std::uint64_t> counts;
    const auto count = [&](l_int32 x, l_int32 y) {
        l_uint32 value = 0;
        pixGetPixel(pix, x, y, &value);
        ++counts[value & mask];
    };
    for (l_int32 x = 0; x < width; ++x) {
        count(x, 0);
        if (height > 1) count(x, height - 1);
    }
    for (l_int32 y = 1; y + 1 < height; ++y) {
        count(0, y);
        if (width > 1) count(width - 1, y);
    }
    l_uint32 best = 0;
    std::uint64_t best_count = 0;
    for (const auto& [value, n] : counts) {  // ascending: the first of equal counts stays
        if (n > best_count) {
            best = value;
            best_count = n;
        }
    }
    return best;
}

// `pix` (8 or 32 bits) enlarged by enhance_scale with the Catmull-Rom cubic.
PixPointer enlarged(Pix* pix) {
    const l_int32 width = pixGetWidth(pix);
    const l_int32 height = pixGetHeight(pix);
    const l_int32 depth = pixGetDepth(pix);
    PixPointer out(pixCreate(width * enhance_scale, height * enhance_scale, depth));
    if (!out) return nullptr;
    if (depth == 32) pixSetSpp(out.get(), 3);
    pixCopyResolution(out.get(), pix);
    pixScaleResolution(out.get(), enhance_scale, enhance_scale);  // unset (0) stays unset
    // Leptonica keeps pixels in 32-bit words, most significant byte first: on a little-endian
    // machine the bytes of a row lie in pixel order only once each word is swapped (a no-op on a
    // big-endian one). The source is the caller's own copy, swapped here and back.
    if (pixEndianByteSwap(pix) != 0) return nullptr;
    const int channels = depth == 32 ? 4 : 1;  // R, G, B and the unused fourth byte
    const int done = stbir_resize_uint8_generic(
        reinterpret_cast<const unsigned char*>(pixGetData(pix)), width, height, pixGetWpl(pix) * 4,
        reinterpret_cast<unsigned char*>(pixGetData(out.get())), width * enhance_scale,
        height * enhance_scale, pixGetWpl(out.get()) * 4, channels, STBIR_ALPHA_CHANNEL_NONE, 0,
        STBIR_EDGE_CLAMP, STBIR_FILTER_CATMULLROM, STBIR_COLORSPACE_LINEAR, nullptr);
    if (pixEndianByteSwap(pix) != 0 || !done || pixEndianByteSwap(out.get()) != 0) return nullptr;
    return out;
}

}  // namespace

double mean_luminance(Pix* pix) {
    PixPointer grey(pixGetDepth(pix) == 8 && !pixGetColormap(pix) ? pixClone(pix) : pixConvertTo8(pix, 0));
    if (!grey) return -1;
    l_float32 mean = -1;
    if (pixGetAverageMasked(grey.get(), nullptr, 0, 0, 1, L_MEAN_ABSVAL, &mean) != 0) return -1;
    return mean;
}

Result<PixPointer> enhanced(Pix* source) {
    if (source == nullptr) return cannot_enhance;
    const EnlargedSize size = enhanced_size(
        {static_cast<std::uint32_t>(pixGetWidth(source)), static_cast<std::uint32_t>(pixGetHeight(source))});
    if (size.width > INT_MAX || size.height > INT_MAX) return Error{"image too large to enhance"};

    PixPointer pix = normalised(source);
    if (!pix) return cannot_enhance;
    const double mean = mean_luminance(pix.get());
    if (mean < 0) return cannot_enhance;
    if (mean < 127.5) pixInvert(pix.get(), pix.get());
    const l_uint32 background = frame_colour(pix.get());

    PixPointer large = enlarged(pix.get());
    if (!large) return cannot_enhance;
    pix.reset();
    PixPointer framed(pixAddBorderGeneral(large.get(), enhance_border, enhance_border, enhance_border,
                                          enhance_border, background));
    if (!framed) return cannot_enhance;
    return framed;
}

}  // namespace ocr
