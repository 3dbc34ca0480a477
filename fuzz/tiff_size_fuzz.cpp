// The size a TIFF declares, held against the real libtiff reading its pages as the OCR worker
// does (libtiff_pages.hpp).
//
// Properties, for every input that starts as a TIFF ("II" or "MM") and that the header reader
// does not refuse:
// - libtiff's page-by-page reading ends (a chain that comes back to a page is refused);
// - every page libtiff reads is counted, and none is larger, in pixels, than the largest page
//   measured: the pixel check never lets through a page the decoder then allocates more for;
// - where libtiff reads as many pages as were counted, the largest is the same page size.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz_check.hpp"
#include "libtiff_pages.hpp"
#include "ocr/image_size.hpp"

using fuzz::check;

// What came of an input, as coverage that libFuzzer keeps inputs for (libtiff itself is not
// instrumented): whether the header was read, whether libtiff's road ends, and how many pages
// each side counted (up to 7).
__attribute__((used, section("__libfuzzer_extra_counters"))) static std::uint8_t outcomes[2 * 2 * 8 * 8];

namespace {

void count_outcome(bool read, bool endless, std::size_t libtiff_pages, std::size_t pages) {
    const std::size_t at =
        ((std::size_t{read} * 2 + std::size_t{endless}) * 8 + std::min<std::size_t>(libtiff_pages, 7)) * 8 +
        std::min<std::size_t>(pages, 7);
    outcomes[at] = static_cast<std::uint8_t>(outcomes[at] + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view bytes = fuzz::as_text(data, size);
    if (!bytes.starts_with("II") && !bytes.starts_with("MM")) return 0;

    const libtiff_pages::Road road = libtiff_pages::read_pages(bytes);
    const Result<ocr::DeclaredSize> declared = ocr::read_declared_size(bytes);
    constexpr std::uint64_t limit = 1u << 20;
    const Status checked = ocr::check_image_pixels(bytes, limit);
    count_outcome(declared.ok(), road.endless, road.pages.size(), declared.ok() ? declared.value().pages : 0);
    check(declared.ok() || !checked.ok(), "an unreadable header is refused by the check");
    if (!declared.ok()) return 0;

    const ocr::DeclaredSize& d = declared.value();
    const std::uint64_t measured = std::uint64_t{d.largest.width} * d.largest.height;
    check(!road.endless, "a TIFF the worker reads without end is refused");
    check(road.pages.size() <= d.pages, "every page libtiff reads is counted");
    libtiff_pages::Page largest;
    for (const libtiff_pages::Page& page : road.pages) {
        const std::uint64_t pixels = std::uint64_t{page.width} * page.height;
        check(pixels <= measured, "no page libtiff reads is larger than the largest measured");
        check(!checked.ok() || pixels <= limit, "the check lets no page above the limit through");
        if (pixels > std::uint64_t{largest.width} * largest.height) largest = page;
    }
    if (road.pages.size() == d.pages && measured > 0)
        check(largest.width == d.largest.width && largest.height == d.largest.height,
              "where libtiff reads every page, its largest is the one measured");
    return 0;
}
