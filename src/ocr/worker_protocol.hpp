#pragma once
// The frames between the service and its OCR worker (velk-ocr-worker), on the worker's standard
// input and output. Each frame is its payload's length (4 bytes, little-endian) and then the
// payload, whose first byte tells its kind; numbers inside are little-endian as well.
//
//   worker to service, once, first:  'H' hello: memory, then the library version, the folder the
//                                    language data came from and the languages loaded, each as
//                                    a 4-byte length and its bytes;
//                                    or 'E' error, when the engine cannot start (then it exits 1)
//   service to worker, per image:    'I' image: the page segmentation mode (1 byte), the time the
//                                    reading has (milliseconds, 4 bytes; 0: no bound), then the
//                                    image file's bytes to the end
//                                    or 'J' image with flags: the mode (1 byte), the flags (1 byte),
//                                    the time (4 bytes), then the image's bytes to the end. Flag
//                                    bits: 0x02 words (the reply is a 'W'); 0x01 enhance (the
//                                    image is enhanced for small screen text before it is read:
//                                    enhance.hpp; the word table is of the enhanced image); any
//                                    other bit is refused (a frame the worker cannot take). A
//                                    frame without flags is always sent as an 'I'.
//   worker to service, per image:    'A' taken: at once, as soon as the image frame's head (its
//                                    length) has arrived, before the rest is read: the worker
//                                    runs and reads its input
//                                    then 'T' text: memory, then the text to the end, exactly the
//                                    bytes Tesseract's command line writes to its standard output
//                                    or 'W' text and words (for a 'J' with the words flag):
//                                    memory, the text as a 4-byte length and its bytes, then the
//                                    word table to the end: exactly the bytes the command line's
//                                    TSV output ("-c tessedit_create_tsv=1") writes, its heading
//                                    line and then GetTSVText() of each page
//                                    or 'E' error: memory, then the message to the end
//   memory: the peak resident size while the image was read and the resident size after it
//   (8 bytes each; for the hello: after loading the languages)
//
// The language set is fixed for a worker's life (its argument): loading it is the cost a warm
// worker saves. The page segmentation mode travels with each image instead: it is one variable
// set per image at no cost, so one worker per language set serves every mode.
//
// The worker answers each image frame with its 'A' and then one reply frame, in order, and exits
// with status 0 when its input ends between two frames. A frame it cannot take (input ending
// inside one, a length above its bound, an unknown kind) ends it with status 2 and one line on
// standard error. The service waits a short, fixed time for the 'A' (worker_pool.hpp): a worker
// that is stopped or stuck is replaced then, not after the whole time-out.
//
// The time an image has bounds the worker by itself too, for when nobody kills it: recognition
// is cancelled a little after it has passed, or as soon as the worker's standard input is closed
// (the service has gone), and its CPU time for the image is capped at that time and a little more.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace ocr {

namespace worker_protocol {

inline constexpr std::size_t head_size = 4;

// The largest reply payload a service reads: more text than any image within the pixel limit
// can hold.
inline constexpr std::uint32_t max_reply_payload = 64u << 20;

// The largest image frame payload a worker reads when it is allowed images of `max_image_bytes`
// (with the head of a 'J' frame, the longer one).
std::uint32_t max_image_payload(std::uint64_t max_image_bytes);

// The flags of a 'J' image frame.
inline constexpr std::uint8_t flag_enhance = 0x01;  // the image is enhanced before it is read
inline constexpr std::uint8_t flag_words = 0x02;    // the reply carries the word table too

struct Memory {
    std::uint64_t peak_bytes = 0;
    std::uint64_t resident_bytes = 0;
};

struct Hello {
    std::string version;    // TessBaseAPI::Version(): "5.3.0"
    std::string data_path;  // where the language data were found: "/usr/share/tesseract-ocr/5/tessdata/"
    std::string languages;  // as loaded: "eng+deu"
    Memory memory;
};

struct Reply {
    bool ok = false;
    std::string text;  // the text when ok, else the error message
    Memory memory;
    // The word table (Tesseract's TSV) when ok and asked for: a 'W' reply; else a 'T' or 'E'.
    std::optional<std::string> table{};
};

struct Image {
    int psm = 0;
    std::uint32_t time_ms = 0;  // the time the reading has; none when 0
    std::string_view bytes;     // within the decoded payload
    std::uint8_t flags = 0;     // of a 'J' frame; 0 for an 'I' frame
};

// The payload length a frame head announces. Error when it is above `max_payload` or zero.
Result<std::uint32_t> payload_length(std::string_view head, std::uint32_t max_payload);

// A whole frame around `payload`.
std::string frame(std::string_view payload);

// The first bytes of an image frame, up to where the image's `image_size` bytes follow, so that a
// large image is written from where it is, after them. An 'I' frame when `flags` is 0, else a 'J'.
std::string image_frame_head(int psm, std::size_t image_size, std::uint32_t time_ms = 0,
                             std::uint8_t flags = 0);
std::string image_frame(int psm, std::string_view image, std::uint32_t time_ms = 0, std::uint8_t flags = 0);
// The worker's word that it has taken an image frame.
std::string taken_frame();
std::string hello_frame(const Hello& hello);
std::string reply_frame(const Reply& reply);
// The error frame of a worker whose engine did not start.
std::string start_error_frame(std::string_view message, const Memory& memory);

// Payloads (without the head) read back. Errors name what is malformed (and, for a 'J' frame,
// flags this worker cannot do: "image frame flags not supported: 0x01"); a hello that is an
// error frame gives the worker's message.
Result<Image> read_image(std::string_view payload);
Result<Hello> read_hello(std::string_view payload);
Result<Reply> read_reply(std::string_view payload);
// Error: "not a taken frame".
Status read_taken(std::string_view payload);

}  // namespace worker_protocol

}  // namespace ocr
