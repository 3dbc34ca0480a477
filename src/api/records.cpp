#include "api/records.hpp"

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace api {

std::string to_json(const CaptureResponse& r) {
    std::string out;
    json::ObjectWriter w(out);
    w.boolean("success", r.Success);
    if (!r.Data.empty()) w.string("data", r.Data);
    if (!r.Text.empty()) w.string("text", r.Text);
    if (!r.Path.empty()) w.string("path", r.Path);
    if (r.Timestamp != 0) w.integer("timestamp", r.Timestamp);
    if (!r.Error.empty()) w.string("error", r.Error);
    w.close();
    return out;
}

std::string to_json(const QueryResponse& r) {
    std::string out;
    json::ObjectWriter w(out);
    w.boolean("success", r.Success);
    if (!r.Response.empty()) w.string("response", r.Response);
    if (!r.Error.empty()) w.string("error", r.Error);
    w.close();
    return out;
}

std::string to_json(const StatusResponse& r) {
    std::string out;
    json::ObjectWriter w(out);
    w.boolean("running", r.Running);
    if (r.Models && !r.Models->empty())
        json::append_string_array(w.key("models"), *r.Models);
    else
        w.key("models") += "null";
    w.close();
    return out;
}

// The two map replies: members in ascending byte order of their names.
std::string health_reply_json() {
    std::string out;
    json::ObjectWriter(out).string("status", "ok").string("version", "1.0.0").close();
    return out;
}

std::string preload_reply_json() {
    std::string out;
    json::ObjectWriter(out).boolean("success", true).close();
    return out;
}

std::string stream_piece_json(std::string_view piece) {
    std::string out;
    json::ObjectWriter(out).string("response", piece).close();
    return out;
}

std::string stream_done_json() {
    std::string out;
    json::ObjectWriter(out).boolean("success", true).boolean("done", true).close();
    return out;
}

std::string stream_failed_json(std::string_view error) {
    std::string out;
    json::ObjectWriter(out).boolean("success", false).string("error", error).close();
    return out;
}

namespace {

Status decode_first_object(std::string_view body, std::span<const json::Field> fields) {
    return json::decode(body, json::Extent::first_value,
                        [fields](json::Reader& r) { return json::read_object(r, fields); });
}

}  // namespace

Status decode(std::string_view body, QueryRequest& out) {
    const json::Field fields[] = {
        {"prompt", &out.Prompt},
        {"imageData", &out.ImageData},
        {"model", &out.Model},
        {"includeContext", &out.IncludeContext},
        {"stream", json::ValueReader([&out](json::Reader& r) -> Status {
             if (r.peek() == 't') return r.boolean(out.Stream);
             return r.skip();
         })},
    };
    return decode_first_object(body, fields);
}

Status decode(std::string_view body, PreloadRequest& out) {
    const json::Field fields[] = {{"model", &out.Model}};
    return decode_first_object(body, fields);
}

Status decode(std::string_view body, ExtractTextRequest& out) {
    const json::Field fields[] = {{"imagePath", &out.ImagePath}};
    return decode_first_object(body, fields);
}

}  // namespace api
