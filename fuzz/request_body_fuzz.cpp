// The request-body reader: the bodies of /api/query-llm, /api/preload-model and
// /api/extract-text, decoded by the API's rules.
//
// Properties, for every input:
// - decoding never crashes, and a decoded text is valid UTF-8 (invalid bytes and unpaired
//   surrogates become U+FFFD);
// - only the first value counts: a body that decodes decodes to the same record with any bytes
//   appended;
// - a decoded record, written back as JSON by our writer, decodes to the same record;
// - a body that decodes is well-formed JSON up to the end of its first value, as Boost.JSON's
//   parser sees it (with unpaired surrogate escapes, which Boost.JSON refuses, made plain);
// - the input as an "imageData" text decodes (in place) to at most three bytes for every four
//   characters, or is refused.

#include <boost/json/stream_parser.hpp>

#include "api/records.hpp"
#include "fuzz_check.hpp"
#include "json/writer.hpp"

using fuzz::check;

using namespace api;

namespace {

bool operator==(const QueryRequest& a, const QueryRequest& b) {
    return a.Prompt == b.Prompt && a.ImageData == b.ImageData && a.Model == b.Model &&
           a.IncludeContext == b.IncludeContext && a.System == b.System && a.Options == b.Options;
}
bool operator==(const PreloadRequest& a, const PreloadRequest& b) {
    return a.Model == b.Model;
}
bool operator==(const ExtractTextRequest& a, const ExtractTextRequest& b) {
    return a.ImagePath == b.ImagePath && a.ImageData == b.ImageData && a.Lang == b.Lang;
}

std::string written(const QueryRequest& r) {
    std::string out;
    json::ObjectWriter w(out);
    w.string("prompt", r.Prompt)
        .string("imageData", r.ImageData)
        .string("model", r.Model)
        .boolean("includeContext", r.IncludeContext)
        .string("system", r.System);
    // The options as they were sent: each value's JSON text.
    std::string& options = w.key("options");
    options += '{';
    for (const auto& [name, value] : r.Options) {
        if (options.back() != '{') options += ',';
        json::append_string(options, name);
        options.append(":").append(value);
    }
    options += '}';
    w.close();
    return out;
}
std::string written(const PreloadRequest& r) {
    std::string out;
    json::ObjectWriter(out).string("model", r.Model).close();
    return out;
}
std::string written(const ExtractTextRequest& r) {
    std::string out;
    json::ObjectWriter(out)
        .string("imagePath", r.ImagePath)
        .string("imageData", r.ImageData)
        .string("lang", r.Lang)
        .close();
    return out;
}

bool texts_valid(const QueryRequest& r) {
    for (const auto& [name, value] : r.Options)
        if (!fuzz::valid_utf8(name)) return false;
    return fuzz::valid_utf8(r.Prompt) && fuzz::valid_utf8(r.ImageData) && fuzz::valid_utf8(r.Model) &&
           fuzz::valid_utf8(r.System);
}
bool texts_valid(const PreloadRequest& r) {
    return fuzz::valid_utf8(r.Model);
}
bool texts_valid(const ExtractTextRequest& r) {
    return fuzz::valid_utf8(r.ImagePath) && fuzz::valid_utf8(r.ImageData) && fuzz::valid_utf8(r.Lang);
}

// Whether Boost.JSON reads a complete first value from `text`.
bool boost_reads_first_value(std::string_view text) {
    boost::json::parse_options options;
    options.allow_invalid_utf8 = true;
    options.max_depth = ~std::size_t{0};
    boost::json::stream_parser parser({}, options);
    boost::system::error_code ec;
    std::string plain = fuzz::without_surrogate_escapes(text);
    parser.write_some(plain.data(), plain.size(), ec);
    if (!ec && !parser.done()) parser.finish(ec);
    if (ec == boost::json::error::exponent_overflow) return true;  // valid JSON, too large for it
    return !ec && parser.done();
}

template <class Record>
bool check_record(std::string_view body) {
    Record record;
    if (!decode(body, record).ok()) return false;
    check(texts_valid(record), "decoded texts are valid UTF-8");

    Record extended;
    std::string longer(body);
    longer.append("}]\"x");
    check(decode(longer, extended).ok() && extended == record, "bytes after the first value change nothing");

    Record again;
    check(decode(written(record), again).ok() && again == record, "a written record reads back the same");
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    std::string_view body = fuzz::as_text(data, size);
    bool any = check_record<QueryRequest>(body);
    any = check_record<PreloadRequest>(body) || any;
    any = check_record<ExtractTextRequest>(body) || any;
    // The image of any text: decoded (in place) or refused, never anything worse; never longer
    // than three quarters of the text.
    if (Result<std::string> image = image_bytes(std::string(body)); image.ok())
        check(image.value().size() * 4 <= body.size() * 3 + 3, "decoded bytes fit in their text");
    if (any) check(boost_reads_first_value(body), "a decoded body is well-formed JSON");
    return 0;
}
