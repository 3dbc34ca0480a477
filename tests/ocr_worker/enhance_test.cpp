// The enhancement for small screen text (ocr/enhance.hpp) with the real Tesseract library and
// Leptonica: screen crops that the engine misreads as they are and reads right enhanced, the
// forms of image it takes, what it inverts, the colour of its frame, its filter, and the map of
// word boxes back to the image sent.

#include <gtest/gtest.h>
#include <tesseract/baseapi.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ocr/enhance.hpp"

namespace {

using ocr::PixPointer;

std::string fixture_path(const std::string& name) {
    return std::string(VELK_FIXTURES_DIR) + "/" + name;
}

PixPointer read_fixture(const std::string& name) {
    return PixPointer(pixRead(fixture_path(name).c_str()));
}

PixPointer enhance(Pix* pix) {
    Result<PixPointer> out = ocr::enhanced(pix);
    if (!out.ok()) {
        ADD_FAILURE() << out.error().message;
        return nullptr;
    }
    return std::move(out.value());
}

ocr::ImageSize size_of(Pix* pix) {
    return {static_cast<std::uint32_t>(pixGetWidth(pix)), static_cast<std::uint32_t>(pixGetHeight(pix))};
}

l_uint32 pixel(Pix* pix, int x, int y) {
    l_uint32 value = 0;
    pixGetPixel(pix, x, y, &value);
    return pixGetDepth(pix) == 32 ? value & 0xffffff00u : value;
}

// One engine as the OCR worker sets it up: the command line's variables, page segmentation mode 6,
// each image read from a reset classifier.
class Engine : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        setMsgSeverity(L_SEVERITY_ERROR);
        api_ = new tesseract::TessBaseAPI;
        ASSERT_EQ(api_->Init(nullptr, "eng", tesseract::OEM_DEFAULT), 0);
        api_->SetVariable("tessedit_create_hocr", "0");
        api_->SetVariable("tessedit_create_tsv", "0");
        api_->SetVariable("tessedit_create_pdf", "0");
    }
    static void TearDownTestSuite() {
        api_->End();
        delete api_;
    }

    struct Word {
        std::string text;
        ocr::PixelBox box;
    };
    struct Reading {
        std::string text;
        std::vector<Word> words;
    };

    static Reading read(Pix* pix) {
        api_->SetPageSegMode(tesseract::PSM_SINGLE_BLOCK);
        api_->ClearAdaptiveClassifier();
        api_->SetInputName("stdin");
        api_->SetImage(pix);
        Reading reading;
        if (api_->Recognize(nullptr) != 0) return reading;
        const std::unique_ptr<char[]> text(api_->GetUTF8Text());
        reading.text = text ? text.get() : "";
        const std::unique_ptr<tesseract::ResultIterator> words(api_->GetIterator());
        if (words) {
            do {
                const std::unique_ptr<char[]> word(words->GetUTF8Text(tesseract::RIL_WORD));
                int left = 0, top = 0, right = 0, bottom = 0;
                if (!word || !words->BoundingBox(tesseract::RIL_WORD, &left, &top, &right, &bottom)) continue;
                reading.words.push_back({word.get(), {left, top, right, bottom}});
            } while (words->Next(tesseract::RIL_WORD));
        }
        api_->Clear();
        return reading;
    }

    static tesseract::TessBaseAPI* api_;
};
tesseract::TessBaseAPI* Engine::api_ = nullptr;

struct Crop {
    const char* file;
    const char* text;  // as rendered; Tesseract ends a block's text with a line feed
};
const Crop crops[] = {
    {"screen-light.png", "rn -rf ./build/cache\n"},
    {"screen-dark.png", "Connection timed out (errno 110)\n"},
};

TEST_F(Engine, ScreenCropsMisreadAsTheyAreReadRightEnhanced) {
    for (const Crop& crop : crops) {
        SCOPED_TRACE(crop.file);
        const PixPointer rgb = read_fixture(crop.file);
        ASSERT_TRUE(rgb);
        // As decoded (RGB), and as the same screen saved in grey (8 bits, four pixels a word).
        const PixPointer grey(pixConvertRGBToLuminance(rgb.get()));
        ASSERT_TRUE(grey);
        for (Pix* pix : {rgb.get(), grey.get()}) {
            SCOPED_TRACE(pixGetDepth(pix));
            EXPECT_NE(read(pix).text, crop.text);
            const PixPointer better = enhance(pix);
            ASSERT_TRUE(better);
            EXPECT_EQ(read(better.get()).text, crop.text);
        }
    }
}

// A word's box in the enhanced image, mapped back, is where the same word lies in the crop as sent
// (within the pixel that halving the size leaves uncertain, and what the engine's own box finding
// gives or takes). Words read alike both ways are compared: a word read otherwise has other edges
// (the light crop's "/build/cache" read as it is starts after the dot of "./build/cache").
TEST_F(Engine, WordBoxesMapBackToTheImageSent) {
    for (const Crop& crop : crops) {
        SCOPED_TRACE(crop.file);
        const PixPointer pix = read_fixture(crop.file);
        ASSERT_TRUE(pix);
        const PixPointer better = enhance(pix.get());
        ASSERT_TRUE(better);
        const std::vector<Word> plain = read(pix.get()).words;
        const std::vector<Word> enhanced = read(better.get()).words;
        ASSERT_EQ(plain.size(), enhanced.size());
        int compared = 0;
        for (std::size_t i = 0; i < plain.size(); ++i) {
            if (plain[i].text != enhanced[i].text) continue;
            SCOPED_TRACE(enhanced[i].text);
            ++compared;
            const ocr::PixelBox mapped = ocr::source_box(enhanced[i].box, size_of(pix.get()));
            EXPECT_NEAR(mapped.left, plain[i].box.left, 1);
            EXPECT_NEAR(mapped.top, plain[i].box.top, 1);
            EXPECT_NEAR(mapped.right, plain[i].box.right, 1);
            EXPECT_NEAR(mapped.bottom, plain[i].box.bottom, 1);
        }
        EXPECT_GE(compared, 1);
    }
}

TEST(Enhance, DarkImageInvertedLightOneNot) {
    struct Case {
        const char* file;
        bool dark;
        l_uint32 frame;  // the colour of the enhanced image's border (RGB, alpha byte left out)
    };
    const Case cases[] = {
        // White, but the screenshot caught a 1-pixel edge of the panel around the crop (#f3f3f3)
        // along its bottom and right: the larger part of the frame.
        {"screen-light.png", false, 0xf3f3f300u},
        {"screen-dark.png", true, 0xe1e1e100u},  // #1e1e1e inverted
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const PixPointer pix = read_fixture(c.file);
        ASSERT_TRUE(pix);
        EXPECT_EQ(ocr::mean_luminance(pix.get()) < 127.5, c.dark);
        const PixPointer better = enhance(pix.get());
        ASSERT_TRUE(better);
        EXPECT_GT(ocr::mean_luminance(better.get()), 127.5);
        // Inverted or not, the text's pixels keep their share: a light image stays as light.
        if (!c.dark) {
            EXPECT_NEAR(ocr::mean_luminance(better.get()), ocr::mean_luminance(pix.get()), 6);
        }
        EXPECT_EQ(pixGetDepth(better.get()), 32);
        EXPECT_EQ(pixel(better.get(), 0, 0), c.frame);
        EXPECT_EQ(pixel(better.get(), pixGetWidth(better.get()) - 1, pixGetHeight(better.get()) - 1),
                  c.frame);
        EXPECT_EQ(pixel(better.get(), ocr::enhance_border - 1, pixGetHeight(better.get()) / 2), c.frame);
    }
}

// Every form of image a decoder gives: the enlarged size, the depth the engine is given, the frame's
// colour, and the source left as it was.
TEST(Enhance, EachFormOfImage) {
    const auto grey = [](int depth, l_uint32 value) {
        PixPointer pix(pixCreate(30, 12, depth));
        pixSetAllArbitrary(pix.get(), value);
        return pix;
    };
    const auto coloured_map = [] {
        PixPointer pix(pixCreate(30, 12, 8));
        PixColormap* map = pixcmapCreate(8);
        pixcmapAddColor(map, 250, 240, 200);
        pixcmapAddColor(map, 20, 30, 40);
        pixSetColormap(pix.get(), map);
        pixSetAllArbitrary(pix.get(), 0);
        return pix;
    };
    // RGBA: light grey with a transparent frame and a black middle; the alpha is blended onto white
    // (as Tesseract does for a PNG), so the frame is white, not the grey beneath.
    const auto with_alpha = [] {
        PixPointer pix(pixCreate(30, 12, 32));
        pixSetSpp(pix.get(), 4);
        pixSetAllArbitrary(pix.get(), 0xc8c8c800u);  // alpha 0: transparent
        for (int y = 3; y < 9; ++y)
            for (int x = 5; x < 25; ++x) pixSetPixel(pix.get(), x, y, 0x000000ffu);
        return pix;
    };
    struct Case {
        const char* form;
        PixPointer pix;
        int depth;
        l_uint32 frame;
    };
    Case cases[] = {
        {"1-bit, all set (black)", grey(1, 1), 8, 255},  // inverted: black on white
        {"8-bit grey, light", grey(8, 200), 8, 200},    {"8-bit grey, dark", grey(8, 40), 8, 215},
        {"16-bit grey", grey(16, 0xf000), 8, 0xf0},     {"8-bit colour map", coloured_map(), 32, 0xfaf0c800u},
        {"32-bit RGBA", with_alpha(), 32, 0xffffff00u},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.form);
        ASSERT_TRUE(c.pix);
        const PixPointer before(pixCopy(nullptr, c.pix.get()));
        const PixPointer better = enhance(c.pix.get());
        ASSERT_TRUE(better);
        const ocr::EnlargedSize size = ocr::enhanced_size(size_of(c.pix.get()));
        EXPECT_EQ(size.width, 2u * 30 + 20);
        EXPECT_EQ(size.height, 2u * 12 + 20);
        EXPECT_EQ(static_cast<std::uint64_t>(pixGetWidth(better.get())), size.width);
        EXPECT_EQ(static_cast<std::uint64_t>(pixGetHeight(better.get())), size.height);
        EXPECT_EQ(pixGetDepth(better.get()), c.depth);
        EXPECT_FALSE(pixGetColormap(better.get()));
        EXPECT_EQ(pixel(better.get(), 0, 0), c.frame);
        l_int32 same = 0;
        pixEqual(before.get(), c.pix.get(), &same);
        EXPECT_TRUE(same) << "the source was changed";
    }
}

// The frame takes the most common colour of the image's outer pixels, not its mean or a corner's.
TEST(Enhance, FrameOfTheEdgesMostCommonColour) {
    PixPointer pix(pixCreate(40, 20, 8));
    pixSetAllArbitrary(pix.get(), 230);
    pixRasterop(pix.get(), 5, 3, 30, 14, PIX_SET, nullptr, 0, 0);  // a black block, off the edges
    pixRasterop(pix.get(), 0, 0, 3, 20, PIX_CLR, nullptr, 0, 0);   // a white stripe on the left
    pixSetPixel(pix.get(), 0, 0, 90);                              // an odd corner
    const PixPointer better = enhance(pix.get());
    ASSERT_TRUE(better);
    for (const auto& [x, y] : {std::pair{0, 0}, {79, 0}, {0, 39}, {99, 59}, {50, 5}})
        EXPECT_EQ(pixel(better.get(), x, y), 230u) << x << "," << y;
}

// A cubic, not a linear interpolation: next to a step the Catmull-Rom filter over- and undershoots,
// where linear interpolation stays between the two levels.
TEST(Enhance, EnlargedWithACubic) {
    PixPointer pix(pixCreate(16, 8, 8));
    pixSetAllArbitrary(pix.get(), 200);
    pixRasterop(pix.get(), 8, 0, 8, 8, PIX_CLR, nullptr, 0, 0);  // 200 | 255: the right half
    for (int x = 8; x < 16; ++x)
        for (int y = 0; y < 8; ++y) pixSetPixel(pix.get(), x, y, 150);
    const PixPointer better = enhance(pix.get());
    ASSERT_TRUE(better);
    l_uint32 lowest = 255, highest = 0;
    const int y = ocr::enhance_border + 8;
    for (int x = ocr::enhance_border; x < ocr::enhance_border + 32; ++x) {
        const l_uint32 value = pixel(better.get(), x, y);
        lowest = std::min(lowest, value);
        highest = std::max(highest, value);
    }
    EXPECT_GT(highest, 200u);
    EXPECT_LT(lowest, 150u);
}

TEST(EnhanceGeometry, SizeAndMapBack) {
    static_assert(ocr::enhanced_size({4'000'000'000u, 1}).width == 8'000'000'020u);  // no 32-bit wrap
    EXPECT_EQ(ocr::enhanced_size({1920, 1080}).pixels(), 3860u * 2180u);
    struct Case {
        std::int64_t enlarged;
        bool round_up;
        std::int64_t source;  // in a source 100 wide
    };
    const Case cases[] = {
        {-5, false, 0},    {0, false, 0},     {9, false, 0},    {10, false, 0},
        {11, false, 0},    {12, false, 1},    {13, false, 1},   {209, false, 99},
        {210, false, 100}, {229, false, 100}, {10, true, 0},    {11, true, 1},
        {12, true, 1},     {209, true, 100},  {229, true, 100}, {0, true, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ocr::source_coordinate(c.enlarged, 100, c.round_up), c.source)
            << c.enlarged << (c.round_up ? " rounded up" : "");
    EXPECT_EQ(ocr::source_box({30, 10, 50, 31}, {100, 40}), (ocr::PixelBox{10, 0, 20, 11}));
}

}  // namespace
