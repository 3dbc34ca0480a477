#include "ocr/worker_protocol.hpp"

#include <gtest/gtest.h>

#include <string>

#include "ocr/worker_match.hpp"

namespace {

namespace wp = ocr::worker_protocol;

template <class T>
Status status_of(const Result<T>& result) {
    if (result.ok()) return Status{};
    return result.error();
}

// The payload of a whole frame, after its length has been read back as a reader does.
std::string payload_of(const std::string& frame, std::uint32_t max = wp::max_reply_payload) {
    Result<std::uint32_t> length = wp::payload_length(std::string_view(frame).substr(0, wp::head_size), max);
    EXPECT_TRUE(length.ok()) << length.error().message;
    EXPECT_EQ(length.value(), frame.size() - wp::head_size);
    return frame.substr(wp::head_size);
}

TEST(WorkerProtocol, FramesReadBack) {
    const wp::Hello hello{"5.3.0", "/usr/share/tesseract-ocr/5/tessdata/", "eng+deu", {36u << 20, 31u << 20}};
    Result<wp::Hello> read_hello = wp::read_hello(payload_of(wp::hello_frame(hello)));
    ASSERT_TRUE(read_hello.ok()) << read_hello.error().message;
    EXPECT_EQ(read_hello.value().version, hello.version);
    EXPECT_EQ(read_hello.value().data_path, hello.data_path);
    EXPECT_EQ(read_hello.value().languages, hello.languages);
    EXPECT_EQ(read_hello.value().memory.peak_bytes, hello.memory.peak_bytes);
    EXPECT_EQ(read_hello.value().memory.resident_bytes, hello.memory.resident_bytes);

    // Text is bytes: NUL, a form feed, invalid UTF-8 and nothing at all travel unchanged.
    for (const std::string& text :
         {std::string("Hello\n\x0cpage two\n"), std::string("a\0b\xff", 4), std::string()}) {
        for (bool ok : {true, false}) {
            const wp::Reply reply{ok, text, {0xFFFFFFFFFFFFFFFFull, 1}};
            Result<wp::Reply> read = wp::read_reply(payload_of(wp::reply_frame(reply)));
            ASSERT_TRUE(read.ok()) << read.error().message;
            EXPECT_EQ(read.value().ok, ok);
            EXPECT_EQ(read.value().text, text);
            EXPECT_EQ(read.value().memory.peak_bytes, reply.memory.peak_bytes);
            EXPECT_EQ(read.value().memory.resident_bytes, 1u);
        }
    }

    const std::string image("\x89PNG\r\n\x1a\n and the rest", 21);
    for (const std::uint32_t time_ms : {0u, 1u, 300000u, 0xFFFFFFFFu}) {
        const std::string frame = wp::image_frame(11, image, time_ms);
        EXPECT_EQ(frame, wp::image_frame_head(11, image.size(), time_ms) + image);
        const std::string payload = payload_of(frame, wp::max_image_payload(image.size()));
        Result<wp::Image> read_image = wp::read_image(payload);  // a view into `payload`
        ASSERT_TRUE(read_image.ok());
        EXPECT_EQ(read_image.value().psm, 11);
        EXPECT_EQ(read_image.value().time_ms, time_ms);
        EXPECT_EQ(read_image.value().bytes, image);
    }
    EXPECT_TRUE(wp::read_taken(payload_of(wp::taken_frame())).ok());

    // A worker that could not start says why in place of its hello.
    Result<wp::Hello> failed =
        wp::read_hello(payload_of(wp::start_error_frame("cannot load the languages xx", {})));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message, "cannot load the languages xx");
}

// The documented byte layout (worker_protocol.hpp), byte for byte: a worker built apart from the
// service (another release, another language) reads and writes exactly these.
TEST(WorkerProtocol, GoldenFrames) {
    using namespace std::string_literals;
    // Image: length 10 (kind, mode, time, 4 image bytes); 'I'; mode 6; 1500 ms (0x05DC); the image.
    const std::string image_frame =
        "\x0a\x00\x00\x00"s  // payload length, little-endian
        "I"                  // image
        "\x06"               // page segmentation mode
        "\xdc\x05\x00\x00"s  // the time the reading has, ms
        "\x89PNG"s;          // the image file's bytes, to the end
    EXPECT_EQ(wp::image_frame(6, "\x89PNG", 1500), image_frame);
    const std::string image_payload = image_frame.substr(wp::head_size);  // (the image is a view of it)
    Result<wp::Image> image = wp::read_image(image_payload);
    ASSERT_TRUE(image.ok());
    EXPECT_EQ(image.value().psm, 6);
    EXPECT_EQ(image.value().time_ms, 1500u);
    EXPECT_EQ(image.value().bytes, "\x89PNG");

    // Text reply: length 20 (kind, two memory figures, "Hi\n"); 'T'; peak 0x0102030405060708 and
    // resident 0x10 bytes; the text.
    const std::string reply_frame =
        "\x14\x00\x00\x00"s                  // payload length
        "T"                                  // text
        "\x08\x07\x06\x05\x04\x03\x02\x01"s  // peak resident bytes
        "\x10\x00\x00\x00\x00\x00\x00\x00"s  // resident bytes after
        "Hi\n";                              // the text, to the end
    EXPECT_EQ(wp::reply_frame({true, "Hi\n", {0x0102030405060708ull, 0x10}}), reply_frame);
    const std::string reply_payload = reply_frame.substr(wp::head_size);
    Result<wp::Reply> reply = wp::read_reply(reply_payload);
    ASSERT_TRUE(reply.ok());
    EXPECT_TRUE(reply.value().ok);
    EXPECT_EQ(reply.value().text, "Hi\n");
    EXPECT_EQ(reply.value().memory.peak_bytes, 0x0102030405060708ull);
    EXPECT_EQ(reply.value().memory.resident_bytes, 0x10u);

    // Taken: one byte, 'A'. An error reply differs from a text reply in its kind alone.
    EXPECT_EQ(wp::taken_frame(),
              "\x01\x00\x00\x00"s
              "A");
    std::string error_frame = reply_frame;
    error_frame[wp::head_size] = 'E';
    EXPECT_EQ(wp::reply_frame({false, "Hi\n", {0x0102030405060708ull, 0x10}}), error_frame);
}

// The frames of a reading with words: the image frame with flags, and the reply with the word table.
TEST(WorkerProtocol, GoldenFramesWithWords) {
    using namespace std::string_literals;
    // Image with flags: length 11 (kind, mode, flags, time, 4 image bytes); 'J'; mode 3; words;
    // 1500 ms; the image.
    const std::string image_frame =
        "\x0b\x00\x00\x00"s  // payload length
        "J"                  // image with flags
        "\x03"               // page segmentation mode
        "\x02"               // flags: words
        "\xdc\x05\x00\x00"s  // the time the reading has, ms
        "\x89PNG"s;          // the image file's bytes, to the end
    EXPECT_EQ(wp::image_frame(3, "\x89PNG", 1500, wp::flag_words), image_frame);
    EXPECT_EQ(wp::image_frame_head(3, 4, 1500, wp::flag_words), image_frame.substr(0, 11));
    const std::string image_payload = image_frame.substr(wp::head_size);
    Result<wp::Image> image = wp::read_image(image_payload);
    ASSERT_TRUE(image.ok()) << image.error().message;
    EXPECT_EQ(image.value().psm, 3);
    EXPECT_EQ(image.value().flags, wp::flag_words);
    EXPECT_EQ(image.value().time_ms, 1500u);
    EXPECT_EQ(image.value().bytes, "\x89PNG");
    // Enhanced, and with words: both bits.
    const std::uint8_t both = wp::flag_enhance | wp::flag_words;
    EXPECT_EQ(wp::image_frame(3, "\x89PNG", 1500, both), "\x0b\x00\x00\x00J\x03\x03\xdc\x05\x00\x00\x89PNG"s);
    Result<wp::Image> enhanced =
        wp::read_image(wp::image_frame(3, "\x89PNG", 1500, both).substr(wp::head_size));
    ASSERT_TRUE(enhanced.ok()) << enhanced.error().message;
    EXPECT_EQ(enhanced.value().flags, both);
    // Without flags the frame is the plain image frame, byte for byte.
    EXPECT_EQ(wp::image_frame(6, "\x89PNG", 1500, 0), wp::image_frame(6, "\x89PNG", 1500));
    EXPECT_EQ(wp::image_frame(6, "\x89PNG", 1500, 0)[wp::head_size], 'I');

    // Words reply: length 26 (kind, two memory figures, the text's length and "Hi\n", the table
    // "t\n"); 'W'.
    const std::string reply_frame =
        "\x1a\x00\x00\x00"s                  // payload length
        "W"                                  // text and words
        "\x08\x07\x06\x05\x04\x03\x02\x01"s  // peak resident bytes
        "\x10\x00\x00\x00\x00\x00\x00\x00"s  // resident bytes after
        "\x03\x00\x00\x00"s                  // the text's length
        "Hi\n"                               // the text
        "t\n";                               // the word table, to the end
    wp::Reply words{true, "Hi\n", {0x0102030405060708ull, 0x10}, "t\n"};
    EXPECT_EQ(wp::reply_frame(words), reply_frame);
    const std::string reply_payload = reply_frame.substr(wp::head_size);
    Result<wp::Reply> reply = wp::read_reply(reply_payload);
    ASSERT_TRUE(reply.ok()) << reply.error().message;
    EXPECT_TRUE(reply.value().ok);
    EXPECT_EQ(reply.value().text, "Hi\n");
    EXPECT_EQ(reply.value().table, std::optional<std::string>("t\n"));
    EXPECT_EQ(reply.value().memory.peak_bytes, 0x0102030405060708ull);
    // An error carries no table: the same 'E' frame as ever.
    words.ok = false;
    EXPECT_EQ(wp::reply_frame(words), wp::reply_frame({false, "Hi\n", {0x0102030405060708ull, 0x10}}));
    // Empty text and an empty table travel as such.
    Result<wp::Reply> empty = wp::read_reply(payload_of(wp::reply_frame({true, "", {}, ""})));
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty.value().text, "");
    EXPECT_EQ(empty.value().table, std::optional<std::string>(""));
}

TEST(WorkerProtocol, FrameLengthsWithinBounds) {
    const auto head = [](std::uint32_t length) { return wp::frame(std::string(length, 'x')).substr(0, 4); };
    EXPECT_EQ(wp::payload_length(head(100), 100).value(), 100u);
    EXPECT_EQ(wp::payload_length(head(101), 100).error().message, "frame of 101 bytes (at most 100)");
    EXPECT_EQ(wp::payload_length(std::string("\xff\xff\xff\xff", 4), 100).error().message,
              "frame of 4294967295 bytes (at most 100)");
    EXPECT_EQ(wp::payload_length(std::string(4, '\0'), 100).error().message, "empty frame");
    EXPECT_EQ(wp::payload_length("abc", 100).error().message, "frame head cut short");
    // Little-endian: the first byte is the lowest.
    EXPECT_EQ(wp::payload_length(std::string("\x01\x02\x00\x00", 4), 1000).value(), 0x0201u);

    // An image frame carries at most seven bytes ahead of the image (a 'J' frame), within the
    // 4-byte length.
    EXPECT_EQ(wp::max_image_payload(64u << 20), (64u << 20) + 7);
    EXPECT_LE(wp::image_frame_head(6, 64u << 20, 0, wp::flag_words).size() - wp::head_size + (64u << 20),
              wp::max_image_payload(64u << 20));
    EXPECT_EQ(wp::max_image_payload(0xFFFFFFFFull), 0xFFFFFFFFu);
    EXPECT_EQ(wp::max_image_payload(~0ull), 0xFFFFFFFFu);
}

TEST(WorkerProtocol, MalformedPayloads) {
    const wp::Hello hello{"5.3.0", "/d/", "eng", {}};
    const std::string good_hello = payload_of(wp::hello_frame(hello));
    const std::string good_reply = payload_of(wp::reply_frame({true, "text", {}}));
    const struct {
        const char* name;
        Status status;
        const char* error;
    } cases[] = {
        {"hello of no kind", status_of(wp::read_hello("")), "empty hello frame"},
        {"hello of another kind", status_of(wp::read_hello(good_reply)), "not a hello frame"},
        {"hello cut short", status_of(wp::read_hello(good_hello.substr(0, good_hello.size() - 1))),
         "malformed hello frame"},
        {"hello with bytes after it", status_of(wp::read_hello(good_hello + "x")), "malformed hello frame"},
        {"hello whose text runs past the end",
         status_of(wp::read_hello(good_hello.substr(0, 17) + "\xff\xff\xff\x0f")), "malformed hello frame"},
        {"start error cut short", status_of(wp::read_hello("E123")), "malformed start error frame"},
        {"reply of another kind", status_of(wp::read_reply(good_hello)), "not a reply frame"},
        {"reply without its memory", status_of(wp::read_reply("T1234567")), "malformed reply frame"},
        {"empty reply", status_of(wp::read_reply("")), "not a reply frame"},
        {"image of another kind", status_of(wp::read_image("T\x06")), "not an image frame"},
        {"image without its mode", status_of(wp::read_image("I")), "not an image frame"},
        {"image without its time", status_of(wp::read_image("I\x06\x01\x00\x00")), "not an image frame"},
        {"image with flags without its time", status_of(wp::read_image("J\x06\x02\x01\x00\x00")),
         "not an image frame"},
        {"image with a flag beside enhance", status_of(wp::read_image(std::string("J\x06\x05\0\0\0\0x", 8))),
         "image frame flags not supported: 0x05"},
        {"image with an unknown flag", status_of(wp::read_image(std::string("J\x06\x82\0\0\0\0x", 8))),
         "image frame flags not supported: 0x82"},
        {"words reply whose text runs past the end",
         status_of(wp::read_reply(std::string("W") + std::string(16, '\0') + "\x05\0\0\0abc")),
         "malformed reply frame"},
        {"words reply without its text's length",
         status_of(wp::read_reply(std::string("W") + std::string(16, '\0') + "\x05\0")),
         "malformed reply frame"},
        {"taken of another kind", wp::read_taken(good_reply), "not a taken frame"},
        {"taken with more", wp::read_taken("AA"), "not a taken frame"},
        {"taken empty", wp::read_taken(""), "not a taken frame"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.status.ok()) << c.name;
        EXPECT_EQ(c.status.error().message, c.error) << c.name;
    }
}

TEST(WorkerMatch, SameVersionAndDataFolderOnly) {
    const std::string list =
        "List of available languages in \"/usr/share/tesseract-ocr/5/tessdata/\" (3):\ndeu\neng\nosd\n";
    const std::string folder = ocr::language_data_folder(list);
    EXPECT_EQ(folder, "/usr/share/tesseract-ocr/5/tessdata/");
    EXPECT_EQ(ocr::language_data_folder("List of available languages in \"C:\\a \"b\"\\tessdata/\" (0):\r\n"),
              "C:\\a \"b\"\\tessdata/");
    EXPECT_EQ(ocr::language_data_folder("eng\nosd\n"), "");
    EXPECT_EQ(ocr::language_data_folder("List of available languages in \"/x"), "");

    const wp::Hello hello{"5.3.0", "/usr/share/tesseract-ocr/5/tessdata/", "eng", {}};
    EXPECT_TRUE(ocr::check_worker_matches(hello, "tesseract 5.3.0", folder).ok());
    EXPECT_EQ(ocr::check_worker_matches(hello, "tesseract 5.3.1", folder).error().message,
              "the worker's library is tesseract 5.3.0, the command line tesseract 5.3.1");
    EXPECT_EQ(ocr::check_worker_matches(hello, "tesseract 5.3.0", "/opt/tessdata/").error().message,
              "the worker's language data are in /usr/share/tesseract-ocr/5/tessdata/, the command line's in "
              "/opt/tessdata/");
    EXPECT_FALSE(ocr::check_worker_matches(hello, "tesseract 5.3.0", "").ok());
    EXPECT_FALSE(ocr::check_worker_matches(hello, "", folder).ok());
}

}  // namespace
