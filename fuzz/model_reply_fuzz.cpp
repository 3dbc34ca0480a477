// The model service's reply readers: the generation reply (the whole body is one value) and the
// model listing (only the first value counts).
//
// Properties, for every input:
// - reading never crashes, and every text read is valid UTF-8;
// - the generation reply reads only when the whole body is well-formed JSON, and a listing only
//   when its first value is, as Boost.JSON's parser sees it (with unpaired surrogate escapes,
//   which Boost.JSON refuses and this system's rules accept, made plain; where Boost.JSON
//   cannot judge, an exponent too large for it, it is not asked);
// - JSON syntax alone (any value, any depth) is judged the same by our reader and by Boost.JSON;
// - a listing that reads reads the same with any bytes appended.

#include <boost/json/parser.hpp>
#include <boost/json/stream_parser.hpp>
#include <optional>

#include "fuzz_check.hpp"
#include "json/reader.hpp"
#include "llm/ollama_records.hpp"

using fuzz::check;
using llm::OllamaResponse;
using llm::OllamaTagsResponse;

namespace {

boost::json::parse_options lenient() {
    boost::json::parse_options options;
    options.allow_invalid_utf8 = true;
    options.max_depth = ~std::size_t{0};
    return options;
}

// Boost.JSON's verdict on `text`: whether it reads the whole text as one value, or only its first
// value; nothing where it cannot judge (an exponent too large for it, which is valid JSON).
enum class Span { whole, first };

std::optional<bool> boost_reads(std::string_view text, Span span) {
    std::string plain = fuzz::without_surrogate_escapes(text);
    boost::system::error_code ec;
    bool done = true;
    if (span == Span::whole) {
        boost::json::parser parser({}, lenient());
        parser.write(plain.data(), plain.size(), ec);
    } else {
        boost::json::stream_parser parser({}, lenient());
        parser.write_some(plain.data(), plain.size(), ec);
        if (!ec && !parser.done()) parser.finish(ec);
        done = parser.done();
    }
    if (ec == boost::json::error::exponent_overflow) return std::nullopt;
    return !ec && done;
}

bool same(const OllamaTagsResponse& a, const OllamaTagsResponse& b) {
    if (a.Models.size() != b.Models.size()) return false;
    for (std::size_t i = 0; i < a.Models.size(); ++i)
        if (a.Models[i].Name != b.Models[i].Name) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    std::string_view body = fuzz::as_text(data, size);
    const std::optional<bool> whole = boost_reads(body, Span::whole);

    // Syntax alone.
    bool syntax_ok =
        json::decode(body, json::Extent::whole_text, [](json::Reader& r) { return r.skip(); }).ok();
    check(!whole || syntax_ok == *whole, "our reader and Boost.JSON agree on JSON syntax");

    OllamaResponse reply;
    if (decode(body, reply).ok()) {
        check(whole.value_or(true), "a generation reply that reads is well-formed JSON");
        check(fuzz::valid_utf8(reply.Response), "the answer text is valid UTF-8");
    }

    OllamaTagsResponse tags;
    if (decode(body, tags).ok()) {
        check(boost_reads(body, Span::first).value_or(true),
              "a listing that reads starts with well-formed JSON");
        for (const auto& entry : tags.Models)
            check(fuzz::valid_utf8(entry.Name), "model names are valid UTF-8");
        OllamaTagsResponse extended;
        std::string longer(body);
        longer.append("]}\"{");
        check(decode(longer, extended).ok() && same(extended, tags),
              "bytes after the first value change nothing");
    }
    return 0;
}
