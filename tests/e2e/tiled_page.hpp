#pragma once
// A page of many lines of text made from one small binary PGM image (P5, 8 bits, such as
// tests/fixtures/hello.pgm): the image repeated `across` times on each row and `down` rows, so
// that Tesseract has thousands of words to recognise and reads for seconds.

#include <cstddef>
#include <sstream>
#include <string>
#include <string_view>

namespace e2e {

// Empty when `pgm` is no such image.
inline std::string tiled_page(std::string_view pgm, int across, int down) {
    std::istringstream head{std::string(pgm.substr(0, 32))};
    std::string magic;
    std::size_t width = 0, height = 0, most = 0;
    if (!(head >> magic >> width >> height >> most) || magic != "P5" || most != 255) return {};
    const std::size_t start = static_cast<std::size_t>(head.tellg()) + 1;  // one blank after the maximum
    if (pgm.size() < start + width * height) return {};
    const std::string_view pixels = pgm.substr(start, width * height);
    std::string page =
        "P5\n" + std::to_string(width * across) + " " + std::to_string(height * down) + "\n255\n";
    page.reserve(page.size() + width * across * height * down);
    for (int row = 0; row < down; ++row)
        for (std::size_t y = 0; y < height; ++y)
            for (int x = 0; x < across; ++x) page.append(pixels.substr(y * width, width));
    return page;
}

}  // namespace e2e
