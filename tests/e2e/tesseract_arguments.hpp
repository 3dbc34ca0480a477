#pragma once
// The fourteen arguments the service gives Tesseract for one image, as the stand-in records them:
// where the image comes from (a file name, or "stdin" for bytes), then the output to standard
// output, the languages (`eng` unless the request names others) and the same fixed settings.

#include <string>
#include <vector>

namespace e2e {

inline std::vector<std::string> tesseract_arguments(const std::string& input,
                                                    const std::string& languages = "eng") {
    return {input,   "stdout",
            "-l",    languages,
            "--psm", "6",
            "--oem", "3",
            "-c",    "tessedit_create_hocr=0",
            "-c",    "tessedit_create_tsv=0",
            "-c",    "tessedit_create_pdf=0"};
}

}  // namespace e2e
