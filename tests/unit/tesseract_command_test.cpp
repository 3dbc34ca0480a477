/*
 * Pins down which page segmentation modes a request may choose and the exact arguments Tesseract
 * is started with. A mode is checked twice over: as an integer by check_psm, and as the raw text
 * of a JSON number by read_psm. Refusals are compared by their full message, so the wording and
 * the echoed value are part of the contract.
 */
#include "ocr/tesseract_command.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

TEST(TesseractCommand, PageSegmentationModesARequestMayChoose) {
    for (long long psm : {1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13})
        EXPECT_TRUE(ocr::check_psm(psm).ok()) << psm;
    // The value must be checked at its full width: 4294967302 is 2^32 + 6, so narrowing it to 32
    // bits first would let it pass as mode 6.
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
    for (const auto& c : refused) EXPECT_EQ(ocr::check_psm(c.psm).error().message, c.error) << c.psm;
}

// A request's "psm" as its JSON number was written: only an integer the modes allow.
TEST(TesseractCommand, ModesOfARequestAsSent) {
    // Only the first element spells out std::pair: the list's type is deduced from it, and the
    // later braces convert to that type.
    for (const auto& [text, psm] : {std::pair{"1", 1}, {"3", 3}, {"6", 6}, {"13", 13}})
        EXPECT_EQ(ocr::read_psm(text).value(), psm) << text;
    // 401 digits, too many for any integer type; the message keeps the first 256 (the 1 and 255
    // zeros) and adds "...".
    const std::string long_number = "1" + std::string(400, '0');
    const struct {
        std::string text;
        std::string error;
    } refused[] = {
        {"0", "invalid psm: 0"},
        {"2", "invalid psm: 2"},
        {"14", "invalid psm: 14"},
        {"-6", "invalid psm: -6"},
        {"-0", "invalid psm: -0"},
        {"3.0", "invalid psm: 3.0"},
        {"6e0", "invalid psm: 6e0"},
        {"4294967302", "invalid psm: 4294967302"},
        {long_number, "invalid psm: " + long_number.substr(0, 256) + "..."},
    };
    for (const auto& c : refused)
        EXPECT_EQ(ocr::read_psm(c.text).error().message, c.error) << c.text.substr(0, 20);
}

TEST(TesseractCommand, FourteenArguments) {
    const std::vector<std::string> expected{"img.png", "stdout",
                                            "-l",      "eng+deu",
                                            "--psm",   "6",
                                            "--oem",   "3",
                                            "-c",      "tessedit_create_hocr=0",
                                            "-c",      "tessedit_create_tsv=0",
                                            "-c",      "tessedit_create_pdf=0"};
    EXPECT_EQ(ocr::tesseract_arguments("img.png", "eng+deu"), expected);
    // Index 0 is the input and index 5 the value after --psm. Leaving the mode out gives 6;
    // passing 11 must change that one argument and nothing else.
    std::vector<std::string> sparse = expected;
    sparse[0] = "stdin";
    sparse[5] = "11";
    EXPECT_EQ(ocr::tesseract_arguments("stdin", "eng+deu", 11), sparse);
}

}  // namespace
