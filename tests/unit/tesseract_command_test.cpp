#include "ocr/tesseract_command.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

TEST(TesseractCommand, PageSegmentationModesARequestMayChoose) {
    for (long long psm : {1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}) EXPECT_TRUE(check_psm(psm).ok()) << psm;
    const struct {
        long long psm;
        const char* error;
    } refused[] = {
        {0, "invalid psm: 0"},    // orientation only, no text
        {2, "invalid psm: 2"},    // not implemented
        {14, "invalid psm: 14"},  // beyond the modes
        {-1, "invalid psm: -1"},
        {LLONG_MIN, "invalid psm: -9223372036854775808"},
        {4294967302LL, "invalid psm: 4294967302"},  // 6 in its low 32 bits
    };
    for (const auto& c : refused) EXPECT_EQ(check_psm(c.psm).error().message, c.error) << c.psm;
}

TEST(TesseractCommand, FourteenArguments) {
    const std::vector<std::string> expected{"img.png", "stdout",
                                            "-l",      "eng+deu",
                                            "--psm",   "6",
                                            "--oem",   "3",
                                            "-c",      "tessedit_create_hocr=0",
                                            "-c",      "tessedit_create_tsv=0",
                                            "-c",      "tessedit_create_pdf=0"};
    EXPECT_EQ(tesseract_arguments("img.png", "eng+deu"), expected);
    std::vector<std::string> sparse = expected;
    sparse[0] = "stdin";
    sparse[5] = "11";
    EXPECT_EQ(tesseract_arguments("stdin", "eng+deu", 11), sparse);
}

}  // namespace
