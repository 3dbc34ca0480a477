#include "ocr/tesseract_command.hpp"

Status check_psm(long long psm) {
    if (psm == 1 || (psm >= 3 && psm <= 13)) return Status{};
    return Error{"invalid psm: " + std::to_string(psm)};
}

std::vector<std::string> tesseract_arguments(std::string image, std::string_view language, int psm) {
    return {std::move(image),
            "stdout",
            "-l",
            std::string(language),
            "--psm",
            std::to_string(psm),
            "--oem",
            "3",
            "-c",
            "tessedit_create_hocr=0",
            "-c",
            "tessedit_create_tsv=0",
            "-c",
            "tessedit_create_pdf=0"};
}
