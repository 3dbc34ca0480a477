#pragma once
// Reading an image file that a client names, opened once: what is checked is what is read, and
// nothing can be swapped in between for a second reader (the OCR engine gets the bytes).

#include <cstdint>
#include <string>

#include "error.hpp"

namespace platform {

// The whole of the image file at `path`, at most `max_bytes` long. The caller has judged the path
// by its text already (a client's path may name a device or another host: ocr/client_path.hpp).
// Refused before any open, by the rules of check_file(): an invalid path (a NUL byte), a
// path that does not exist, and anything but a regular file (a device, FIFO, directory, or on
// POSIX one of the reader's own descriptors such as /proc/self/fd/1); symbolic links are
// followed. Then opened for reading only (POSIX: non-blocking, no controlling terminal, closed on
// exec), checked again on the open file (a regular file; POSIX: the very file the path named
// when it was checked) and read to its end, or to one byte past the limit.
// Errors: "invalid image path", "image file not found: PATH", "not a regular file: PATH",
// "image too large: PATH", "image file replaced while being opened: PATH" (POSIX), or "cannot
// read image file: PATH: " and the system's text. PATH is the path as quotable() shows a
// client's text (256 bytes at most, then "...").
Result<std::string> read_image_file(const std::string& path, std::uint64_t max_bytes);

// read_image_file in its two steps, apart so that a test can change the file between them.
// POSIX: the device and inode the path names; Windows: zero (its handle is checked alone).
struct CheckedFile {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};
Result<CheckedFile> check_image_path(const std::string& path, std::uint64_t max_bytes);
Result<std::string> read_checked_image(const std::string& path, const CheckedFile& checked,
                                       std::uint64_t max_bytes);

}  // namespace platform
