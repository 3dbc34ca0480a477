/*
 * Checks the page segmentation mode a request sends and builds the argument list of one run.
 * read_psm judges how the number is spelled and then leaves its value to check_psm, while
 * tesseract_arguments writes the psm it gets into the list unchecked, so the check has to come
 * first.
 */
#include "ocr/tesseract_command.hpp"

#include "client_text.hpp"

namespace ocr {

Status check_psm(long long psm) {
    if (psm == 1 || (psm >= 3 && psm <= 13)) return Status{};
    return Error{"invalid psm: " + std::to_string(psm)};
}

std::vector<std::string> tesseract_arguments(std::string image, std::string_view language, int psm,
                                             bool word_table) {
    std::vector<std::string> args{std::move(image),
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
                                  word_table ? "tessedit_create_tsv=1" : "tessedit_create_tsv=0",
                                  "-c",
                                  "tessedit_create_pdf=0"};
    // With the table, the text is asked for as well: a renderer named turns the default text off.
    if (word_table) args.insert(args.end(), {"-c", "tessedit_create_txt=1"});
    return args;
}

Result<int> read_psm(std::string_view number) {
    // An integer of a few digits, as JSON writes it (no leading zero, no "-0").
    const std::string_view digits = number.starts_with('-') ? number.substr(1) : number;
    // Nine digits at most keep stoll in range and the later cast to int exact, since 999999999 is
    // below 2^31. The last condition takes "0" but refuses "-0" and "007"; "-5" is well formed
    // here and fails in check_psm instead.
    const bool integer = !digits.empty() && digits.size() <= 9 &&
                         digits.find_first_not_of("0123456789") == std::string_view::npos &&
                         (digits == "0" ? number == "0" : digits.front() != '0');
    if (!integer) return Error{"invalid psm: " + quotable(number)};
    const long long value = std::stoll(std::string(number));
    if (Status valid = check_psm(value); !valid.ok()) return valid.error();
    return static_cast<int>(value);
}

}  // namespace ocr
