// A stand-in for the OCR worker (velk-ocr-worker): it speaks the worker's frames
// (ocr/worker_protocol.hpp) without Tesseract, so that the pool's rules can be tried quickly and
// exactly (tests/unit/worker_pool_test.cpp).
//
//   fake-ocr-worker LANGUAGES MAX_IMAGE_BYTES
//
// Its hello says library 5.3.0 and data folder /fake/tessdata/. Each image is taken at once and
// answered by what its bytes say:
//   "error"   an error reply
//   "peak N"  a text reply whose peak resident memory is N MiB
//   else      a text reply
// Every reply's text (or message) is "pid PID", so that a test knows which worker read.
//
// Environment:
//   VELK_FAKE_OCR_WORKER_RECORD  a file that each start appends "PID\n" to
//   VELK_FAKE_OCR_WORKER_START   "fail": an error frame in place of the hello, then exit status 1

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "ocr/worker_protocol.hpp"

namespace {

namespace protocol = ocr::worker_protocol;

bool write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t done = ::write(1, bytes.data(), bytes.size());
        if (done <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(done));
    }
    return true;
}

// Reads exactly `size` bytes; false where the input ends first.
bool read_all(char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t done = ::read(0, data, size);
        if (done <= 0) return false;
        data += done;
        size -= static_cast<std::size_t>(done);
    }
    return true;
}

std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::string languages = argv[1];
    const std::uint64_t max_image_bytes = std::strtoull(argv[2], nullptr, 10);
    const std::string me = "pid " + std::to_string(::getpid());
    if (const std::string record = variable("VELK_FAKE_OCR_WORKER_RECORD"); !record.empty())
        std::ofstream(record, std::ios::app) << ::getpid() << "\n";
    if (variable("VELK_FAKE_OCR_WORKER_START") == "fail") {
        write_all(protocol::start_error_frame("cannot load the languages " + languages, {}));
        return 1;
    }
    if (!write_all(protocol::hello_frame({"5.3.0", "/fake/tessdata/", languages, {32u << 20, 30u << 20}})))
        return 1;

    const std::uint32_t max_payload = protocol::max_image_payload(max_image_bytes);
    for (;;) {
        char head[protocol::head_size];
        if (!read_all(head, sizeof head)) return 0;  // the input ended between two frames
        const Result<std::uint32_t> length =
            protocol::payload_length(std::string_view(head, sizeof head), max_payload);
        if (!length.ok()) return 2;
        if (!write_all(protocol::taken_frame())) return 1;
        std::string payload(length.value(), '\0');
        if (!read_all(payload.data(), payload.size())) return 2;
        const Result<protocol::Image> image = protocol::read_image(payload);
        if (!image.ok()) return 2;
        const std::string_view bytes = image.value().bytes;
        protocol::Reply reply{true, me, {40u << 20, 32u << 20}};
        if (bytes == "error") {
            reply.ok = false;
        } else if (bytes.starts_with("peak ")) {
            reply.memory.peak_bytes = std::strtoull(std::string(bytes.substr(5)).c_str(), nullptr, 10) << 20;
        }
        if (!write_all(protocol::reply_frame(reply))) return 1;
    }
}
