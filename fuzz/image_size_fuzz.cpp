// The size an image declares in its headers, read from any bytes.
//
// Properties, for every input:
// - the reading ends (each format's walk moves forward through the bytes, and a TIFF chain that
//   loops back ends) and reads nothing beyond the input (AddressSanitizer);
// - a size read is sane: at least one page; what the decoder holds at least the largest page,
//   and exactly it for every format but GIF, whose frames add up;
// - reading is a function of the bytes alone, and the pixel check agrees with it: refused for
//   the same reason when the header cannot be read, "image too large" exactly when the size
//   passes the limit.

#include "fuzz_check.hpp"
#include "ocr/image_size.hpp"

using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const Result<ocr::DeclaredSize> declared = ocr::read_declared_size(bytes);
    const Result<ocr::DeclaredSize> again = ocr::read_declared_size(bytes);
    check(declared.ok() == again.ok(), "reading is a function of the bytes");

    constexpr std::uint64_t limit = 1u << 20;
    const Status checked = ocr::check_image_pixels(bytes, limit);
    if (!declared.ok()) {
        check(declared.error().message == "image header not readable",
              "one error for every unreadable header");
        check(!checked.ok() && checked.error().message == declared.error().message,
              "the check refuses it alike");
        return 0;
    }
    const ocr::DeclaredSize& d = declared.value();
    const std::uint64_t largest = std::uint64_t{d.largest.width} * d.largest.height;
    check(d.pages >= 1, "at least one page");
    check(d.held_pixels >= largest, "the decoder holds at least the largest page");
    check(bytes.starts_with("GIF") || (d.held_pixels == largest &&
                                       (d.pages == 1 || bytes.starts_with("II") || bytes.starts_with("MM"))),
          "only GIF frames add up, and only TIFF and GIF have pages");
    check(again.value().largest.width == d.largest.width &&
              again.value().largest.height == d.largest.height && again.value().pages == d.pages &&
              again.value().held_pixels == d.held_pixels,
          "the same size twice");
    check(checked.ok() == (d.held_pixels <= limit), "refused exactly above the limit");
    if (!checked.ok())
        check(checked.error().message.starts_with("image too large: "), "refused as too large");
    return 0;
}
