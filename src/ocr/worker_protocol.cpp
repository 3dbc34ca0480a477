/*
 * Builds and decodes the length-prefixed binary messages exchanged by the service and its OCR
 * worker, without doing any input or output itself. Builders append fields to a payload with the
 * put_ helpers, and the length is put in front last, except for image frames, whose length is
 * computed up front. A receiver first passes the head to payload_length(), then the payload
 * without its head to the read_ function for the kind it expects. Builder and reader must agree on
 * field order, since nothing in a payload names its fields. No state is kept between calls.
 */
#include "ocr/worker_protocol.hpp"

#include <algorithm>
#include <limits>

namespace ocr {

namespace worker_protocol {

namespace {

constexpr char hello_kind = 'H';
constexpr char image_kind = 'I';
constexpr char flagged_image_kind = 'J';
constexpr char text_kind = 'T';
constexpr char words_kind = 'W';
constexpr char error_kind = 'E';
constexpr char taken_kind = 'A';
// One byte of kind, one of mode and four of time: 6 in front of the image's bytes; the flags byte
// makes it 7 below.
constexpr std::size_t image_fields = 6;          // kind, psm, time
constexpr std::size_t flagged_image_fields = 7;  // kind, psm, flags, time

void put_u32(std::string& out, std::uint32_t value) {
    // Shifting gives the same bytes whatever the host's byte order: 513 (0x0201) goes out as 01 02
    // 00 00.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void put_u64(std::string& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void put_text(std::string& out, std::string_view text) {
    put_u32(out, static_cast<std::uint32_t>(text.size()));
    out.append(text);
}

void put_memory(std::string& out, const Memory& memory) {
    put_u64(out, memory.peak_bytes);
    put_u64(out, memory.resident_bytes);
}

// Reads fields from the front of a payload; `ok` turns false for good at the first that is cut.
struct Reader {
    std::string_view rest;
    bool ok = true;

    std::uint64_t number(int bytes) {
        // On a cut field nothing is consumed and 0 is returned, so callers may read several fields
        // in a row and test `ok` once at the end.
        if (rest.size() < static_cast<std::size_t>(bytes)) {
            ok = false;
            return 0;
        }
        std::uint64_t value = 0;
        // The cast to unsigned char matters: where char is signed, a byte such as 0xFF would
        // otherwise be widened to a value with all its high bits set and spoil the bytes above it.
        for (int i = 0; i < bytes; ++i)
            value |= std::uint64_t{static_cast<unsigned char>(rest[i])} << (8 * i);
        rest.remove_prefix(static_cast<std::size_t>(bytes));
        return value;
    }
    std::string text() {
        const std::uint64_t size = number(4);
        // The announced size comes from the sender, so it is checked before use: remove_prefix()
        // past the end is undefined. A size of 0 is valid and gives an empty text.
        if (!ok || size > rest.size()) {
            ok = false;
            return {};
        }
        std::string value(rest.substr(0, size));
        rest.remove_prefix(size);
        return value;
    }
    Memory memory() {
        Memory value;
        value.peak_bytes = number(8);
        value.resident_bytes = number(8);
        return value;
    }
};

std::string with_head(std::string payload) {
    std::string out;
    out.reserve(head_size + payload.size());
    // The length counts the payload alone, not these four bytes.
    put_u32(out, static_cast<std::uint32_t>(payload.size()));
    out += payload;
    return out;
}

}  // namespace

std::uint32_t max_image_payload(std::uint64_t max_image_bytes) {
    constexpr std::uint64_t most = std::numeric_limits<std::uint32_t>::max();
    // The clamp comes before the addition so that the sum cannot wrap: a limit of 2^32 - 1 or more
    // becomes 2^32 - 8, and adding 7 gives exactly 2^32 - 1.
    return static_cast<std::uint32_t>(std::min(max_image_bytes, most - flagged_image_fields) +
                                      flagged_image_fields);
}

Result<std::uint32_t> payload_length(std::string_view head, std::uint32_t max_payload) {
    Reader reader{head};
    const auto length = static_cast<std::uint32_t>(reader.number(4));
    if (!reader.ok) return Error{"frame head cut short"};
    // Each payload starts with its kind byte, so a length of zero can belong to no frame.
    if (length == 0) return Error{"empty frame"};
    if (length > max_payload)
        return Error{"frame of " + std::to_string(length) + " bytes (at most " + std::to_string(max_payload) +
                     ")"};
    return length;
}

std::string frame(std::string_view payload) {
    return with_head(std::string(payload));
}

std::string image_frame_head(int psm, std::size_t image_size, std::uint32_t time_ms, std::uint8_t flags) {
    std::string out;
    if (flags == 0) {
        // The length already covers the image, which the caller must send right after: for 1000
        // bytes it says 1006, while the string returned here is only 10 bytes long (11 with
        // flags).
        put_u32(out, static_cast<std::uint32_t>(image_fields + image_size));
        out.push_back(image_kind);
        out.push_back(static_cast<char>(psm));
    } else {
        put_u32(out, static_cast<std::uint32_t>(flagged_image_fields + image_size));
        out.push_back(flagged_image_kind);
        out.push_back(static_cast<char>(psm));
        out.push_back(static_cast<char>(flags));
    }
    put_u32(out, time_ms);
    return out;
}

std::string image_frame(int psm, std::string_view image, std::uint32_t time_ms, std::uint8_t flags) {
    std::string out = image_frame_head(psm, image.size(), time_ms, flags);
    out.append(image);
    return out;
}

std::string taken_frame() {
    return with_head(std::string(1, taken_kind));
}

std::string hello_frame(const Hello& hello) {
    std::string payload(1, hello_kind);
    put_memory(payload, hello.memory);
    put_text(payload, hello.version);
    put_text(payload, hello.data_path);
    put_text(payload, hello.languages);
    return with_head(std::move(payload));
}

std::string reply_frame(const Reply& reply) {
    // A table set on a failed reply is dropped: an error frame has no place for it.
    const bool words = reply.ok && reply.table;
    std::string payload(1, words ? words_kind : reply.ok ? text_kind : error_kind);
    put_memory(payload, reply.memory);
    if (words) {
        // Only here does the text need its own length, because the table follows it; in the other
        // kinds the text runs to the end of the payload.
        put_text(payload, reply.text);
        payload += *reply.table;
    } else {
        payload += reply.text;
    }
    return with_head(std::move(payload));
}

std::string start_error_frame(std::string_view message, const Memory& memory) {
    // Same layout as an error reply, which read_hello() relies on when the worker sends this in
    // place of its hello.
    return reply_frame(Reply{false, std::string(message), memory});
}

Result<Image> read_image(std::string_view payload) {
    if (payload.size() >= flagged_image_fields && payload[0] == flagged_image_kind) {
        const auto flags = static_cast<std::uint8_t>(payload[2]);
        // Unknown bits refuse the whole frame rather than being ignored: flags of 0x05 give "0x05"
        // in the message, for the bit 0x04.
        if ((flags & ~(flag_words | flag_enhance)) != 0) {
            constexpr char hex[] = "0123456789abcdef";
            return Error{std::string("image frame flags not supported: 0x") + hex[flags >> 4] +
                         hex[flags & 0xF]};
        }
        Reader reader{payload.substr(3)};
        const auto time_ms = static_cast<std::uint32_t>(reader.number(4));
        // The image's bytes are a view into `payload`, so the caller must keep that buffer alive
        // and unchanged while it uses the result. The mode goes through unsigned char so that it
        // comes out as 0 to 255, never negative.
        return Image{static_cast<unsigned char>(payload[1]), time_ms, payload.substr(flagged_image_fields),
                     flags};
    }
    // A flagged frame shorter than its 7 fixed bytes also ends up here and is refused by its kind.
    // The size check guarantees the four time bytes, so `reader.ok` needs no test below.
    if (payload.size() < image_fields || payload[0] != image_kind) return Error{"not an image frame"};
    Reader reader{payload.substr(2)};
    const auto time_ms = static_cast<std::uint32_t>(reader.number(4));
    return Image{static_cast<unsigned char>(payload[1]), time_ms, payload.substr(image_fields)};
}

Status read_taken(std::string_view payload) {
    if (payload.size() != 1 || payload[0] != taken_kind) return Error{"not a taken frame"};
    return Status{};
}

Result<Hello> read_hello(std::string_view payload) {
    if (payload.empty()) return Error{"empty hello frame"};
    Reader reader{payload.substr(1)};
    if (payload[0] == error_kind) {
        // Read only to step over its 16 bytes; what remains is the worker's message, returned as
        // the error.
        reader.memory();
        if (!reader.ok) return Error{"malformed start error frame"};
        return Error{std::string(reader.rest)};
    }
    if (payload[0] != hello_kind) return Error{"not a hello frame"};
    Hello hello;
    hello.memory = reader.memory();
    hello.version = reader.text();
    hello.data_path = reader.text();
    hello.languages = reader.text();
    // Bytes left over are refused as well as missing ones, so a field added to hello_frame() must
    // be read here too.
    if (!reader.ok || !reader.rest.empty()) return Error{"malformed hello frame"};
    return hello;
}

Result<Reply> read_reply(std::string_view payload) {
    if (payload.empty() || (payload[0] != text_kind && payload[0] != words_kind && payload[0] != error_kind))
        return Error{"not a reply frame"};
    Reader reader{payload.substr(1)};
    Reply reply;
    reply.ok = payload[0] != error_kind;
    reply.memory = reader.memory();
    if (payload[0] == words_kind) {
        reply.text = reader.text();
        // Set even when no bytes are left, so that an empty table still differs from a reply
        // without one.
        reply.table = std::string(reader.rest);
    } else {
        reply.text = std::string(reader.rest);
    }
    // Tested once for all the kinds: a payload cut inside the memory figures or the text's length
    // is discarded here, whatever was put in `reply` before.
    if (!reader.ok) return Error{"malformed reply frame"};
    return reply;
}

}  // namespace worker_protocol

}  // namespace ocr
