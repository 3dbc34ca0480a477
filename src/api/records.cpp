#include "api/records.hpp"

#include <algorithm>
#include <limits>

#include "ascii.hpp"
#include "base64.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace api {

std::string to_json(const CaptureResponse& r) {
    std::string out;
    json::ObjectWriter w(out);
    w.boolean("success", r.Success);
    if (!r.Data.empty()) w.string("data", r.Data);
    if (!r.Text.empty()) w.string("text", r.Text);
    if (r.Words) {
        std::string& list = w.key("words");
        list.push_back('[');
        for (const WordEntry& word : *r.Words) {
            if (list.back() != '[') list.push_back(',');
            json::ObjectWriter entry(list);
            entry.string("text", word.Text)
                .integer("left", word.Left)
                .integer("top", word.Top)
                .integer("width", word.Width)
                .integer("height", word.Height);
            entry.key("confidence").append(word.Confidence);
            entry.integer("block", word.Block).integer("line", word.Line).close();
        }
        list.push_back(']');
    }
    if (r.Pages) json::append_string_array(w.key("pages"), *r.Pages);
    if (!r.Path.empty()) w.string("path", r.Path);
    if (r.Timestamp != 0) w.integer("timestamp", r.Timestamp);
    if (!r.Error.empty()) w.string("error", r.Error);
    w.close();
    return out;
}

namespace {

std::int64_t as_integer(std::uint64_t value);

void write_details(json::ObjectWriter& w, const AnswerDetails& d) {
    if (d.DoneReason) w.string("doneReason", *d.DoneReason);
    if (d.PromptTokens) w.integer("promptTokens", as_integer(*d.PromptTokens));
    if (d.ResponseTokens) w.integer("responseTokens", as_integer(*d.ResponseTokens));
    if (d.TotalMs) w.integer("totalMs", as_integer(*d.TotalMs));
}

}  // namespace

std::string to_json(const QueryResponse& r) {
    std::string out;
    json::ObjectWriter w(out);
    w.boolean("success", r.Success);
    if (!r.Response.empty()) w.string("response", r.Response);
    if (r.Details) {
        json::ObjectWriter d(w.key("details"));
        write_details(d, *r.Details);
        d.close();
    }
    if (!r.Error.empty()) w.string("error", r.Error);
    w.close();
    return out;
}

std::string to_json(const StatusResponse& r) {
    std::string out;
    json::ObjectWriter w(out);
    w.boolean("running", r.Running);
    // An empty list is written as null, as an absent one is.
    w.string_list("models", r.Models && !r.Models->empty() ? r.Models : std::nullopt);
    w.close();
    return out;
}

namespace {

// A count as a JSON integer: values beyond the signed 64-bit range (no limit set that high means
// anything different) are written as its largest.
std::int64_t as_integer(std::uint64_t value) {
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>(value, std::numeric_limits<std::int64_t>::max()));
}

}  // namespace

std::string to_json(const ModelsResponse& r) {
    std::string out;
    json::ObjectWriter w(out);
    std::string& list = w.key("models");
    list.push_back('[');
    for (const ModelEntry& m : r.Models) {
        if (list.back() != '[') list.push_back(',');
        json::ObjectWriter(list)
            .string("name", m.Name)
            .integer("size", as_integer(m.Size))
            .string("family", m.Family)
            .string("parameterSize", m.ParameterSize)
            .string("quantization", m.Quantization)
            .string("modifiedAt", m.ModifiedAt)
            .boolean("loaded", m.Loaded)
            .close();
    }
    list.push_back(']');
    if (!r.Error.empty()) w.string("error", r.Error);
    w.close();
    return out;
}

std::string to_json(const CapabilitiesResponse& r) {
    std::string out;
    json::ObjectWriter w(out);
    w.string("version", r.Version);
    {
        json::ObjectWriter t(w.key("tesseract"));
        t.boolean("found", r.Tesseract.Found);
        if (!r.Tesseract.Path.empty()) t.string("path", r.Tesseract.Path);
        if (!r.Tesseract.Version.empty()) t.string("version", r.Tesseract.Version);
        if (!r.Tesseract.Languages.empty())
            json::append_string_array(t.key("languages"), r.Tesseract.Languages);
        t.close();
    }
    {
        json::ObjectWriter o(w.key("ollama"));
        o.boolean("running", r.Ollama.Running);
        o.boolean("found", r.Ollama.Found);
        if (!r.Ollama.Path.empty()) o.string("path", r.Ollama.Path);
        if (!r.Ollama.Url.empty()) o.string("url", r.Ollama.Url);
        o.close();
    }
    {
        json::ObjectWriter l(w.key("limits"));
        l.integer("maxBodyBytes", as_integer(r.Limits.MaxBodyBytes));
        l.integer("ocrJobs", as_integer(r.Limits.OcrJobs));
        l.integer("ocrQueue", as_integer(r.Limits.OcrQueue));
        l.integer("ocrTimeoutSeconds", as_integer(r.Limits.OcrTimeoutSeconds));
        l.integer("maxImageBytes", as_integer(r.Limits.MaxImageBytes));
        l.close();
    }
    w.close();
    return out;
}

// The two map replies: members in ascending byte order of their names.
std::string health_reply_json() {
    std::string out;
    json::ObjectWriter(out).string("status", "ok").string("version", VELK_VERSION).close();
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

std::string stream_done_json(const AnswerDetails& details) {
    std::string out;
    json::ObjectWriter w(out);
    w.boolean("success", true).boolean("done", true);
    write_details(w, details);
    w.close();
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

namespace {

// One message of a conversation: anything but an object of a string role, a string content and
// an array of string images is noted as its problem (`number` counts from 1), not refused here.
Status read_message(json::Reader& r, QueryRequest::Message& m, std::size_t number) {
    const std::string which = "message " + std::to_string(number);
    if (r.peek() != '{') {
        m.Problem = which + " is not an object";
        return r.skip();
    }
    bool has_content = false;
    auto text = [&m, &which](std::string& into, std::string_view name, bool* given) {
        return json::ValueReader([&m, &which, &into, name, given](json::Reader& v) -> Status {
            if (v.peek() != '"') {
                if (m.Problem.empty()) m.Problem = which + ": " + std::string(name) + " is not a string";
                return v.skip();
            }
            if (given != nullptr) *given = true;
            return v.string(into);
        });
    };
    const json::Field fields[] = {
        {"role", text(m.Role, "role", nullptr)},
        {"content", text(m.Content, "content", &has_content)},
        {"images", json::ValueReader([&m, &which](json::Reader& v) -> Status {
             m.Images.clear();
             if (v.null()) return Status{};
             if (v.peek() != '[') {
                 if (m.Problem.empty()) m.Problem = which + ": images is not an array of strings";
                 return v.skip();
             }
             return json::read_array(v, [&m, &which](json::Reader& e) -> Status {
                 if (e.peek() != '"') {
                     if (m.Problem.empty()) m.Problem = which + ": images is not an array of strings";
                     return e.skip();
                 }
                 return e.string(m.Images.emplace_back());
             });
         })},
    };
    if (Status read = json::read_object(r, fields); !read.ok()) return read;
    if (m.Problem.empty() && !has_content) m.Problem = which + ": content is not a string";
    return Status{};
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
        {"system", &out.System},
        // An object of any members: each value is kept as its JSON text, the last of a name wins
        // (and a later "options" replaces an earlier one, as any member does).
        {"options", json::ValueReader([&out](json::Reader& r) -> Status {
             if (r.null()) return Status{};
             out.Options.clear();
             return json::read_map(r, [&out](std::string name, json::Reader& value) -> Status {
                 const std::size_t start = value.position();
                 if (Status skipped = value.skip(); !skipped.ok()) return skipped;
                 out.Options.insert_or_assign(
                     std::move(name), std::string(value.text().substr(start, value.position() - start)));
                 return Status{};
             });
         })},
        {"format", json::ValueReader([&out](json::Reader& r) -> Status {
             if (r.null()) return Status{};
             out.Format.clear();
             if (r.peek() == '{') return json::copy_compact(r, out.Format);
             if (r.peek() != '"')
                 return Error{"cannot unmarshal " + std::string(r.kind()) + " into field format"};
             return json::copy_compact(r, out.Format);
         })},
        {"keepAlive", json::ValueReader([&out](json::Reader& r) -> Status {
             if (r.null()) return Status{};
             out.KeepAlive.clear();
             const std::string_view kind = r.kind();
             if (kind != "string" && kind != "number")
                 return Error{"cannot unmarshal " + std::string(kind) + " into field keepAlive"};
             return json::copy_compact(r, out.KeepAlive);
         })},
        {"images", json::ValueReader([&out](json::Reader& r) -> Status {
             if (r.null()) return Status{};
             out.Images.clear();
             return json::read_array(r, [&out](json::Reader& element) -> Status {
                 if (element.peek() != '"')
                     return Error{"cannot unmarshal " + std::string(element.kind()) + " into field images"};
                 return element.string(out.Images.emplace_back());
             });
         })},
        {"details", &out.Details},
        {"messages", json::ValueReader([&out](json::Reader& r) -> Status {
             if (r.null()) return Status{};
             if (r.peek() != '[')
                 return Error{"cannot unmarshal " + std::string(r.kind()) + " into field messages"};
             out.Messages.emplace();
             return json::read_array(r, [&out](json::Reader& element) -> Status {
                 QueryRequest::Message& message = out.Messages->emplace_back();
                 return read_message(element, message, out.Messages->size());
             });
         })},
    };
    return decode_first_object(body, fields);
}

Status decode(std::string_view body, PreloadRequest& out) {
    const json::Field fields[] = {{"model", &out.Model}};
    return decode_first_object(body, fields);
}

namespace {

// A JSON boolean (or null: absent) kept as the text a query string would give: "true", "false".
json::ValueReader yes_or_no(std::string& out) {
    return json::ValueReader([&out](json::Reader& r) -> Status {
        if (r.null()) return Status{};
        bool value = false;
        if (Status read = r.boolean(value); !read.ok()) return read;
        out = value ? "true" : "false";
        return Status{};
    });
}

}  // namespace

Status decode(std::string_view body, ExtractTextRequest& out) {
    const json::Field fields[] = {
        {"imagePath", &out.ImagePath},
        {"imageData", &out.ImageData},
        {"lang", &out.Lang},
        // A number, kept as its text: the extractor tells a mode from any other number.
        {"psm", json::ValueReader([&out](json::Reader& r) -> Status {
             if (r.null()) return Status{};
             if (r.kind() != "number")
                 return Error{"cannot unmarshal " + std::string(r.kind()) + " into field psm"};
             const std::size_t start = r.position();
             if (Status skipped = r.skip(); !skipped.ok()) return skipped;
             out.Psm = std::string(r.text().substr(start, r.position() - start));
             return Status{};
         })},
        {"output", json::ValueReader([&out](json::Reader& r) -> Status {
             if (r.null()) return Status{};
             if (r.kind() != "string")
                 return Error{"cannot unmarshal " + std::string(r.kind()) + " into field output"};
             std::string value;
             if (Status read = r.string(value); !read.ok()) return read;
             if (value != "text" && value != "words") return Error{"invalid output"};
             out.Output = std::move(value);
             return Status{};
         })},
        {"pages", yes_or_no(out.Pages)},
        {"enhance", yes_or_no(out.Enhance)},
    };
    return decode_first_object(body, fields);
}

std::optional<std::size_t> image_data_start(std::string_view imageData) {
    if (imageData.size() < 5 || !ascii::iequals(imageData.substr(0, 5), "data:")) return 0;
    const std::size_t comma = imageData.find(',');
    constexpr std::string_view marker = ";base64";
    if (comma == std::string::npos || comma < 5 + marker.size() ||
        !ascii::iequals(imageData.substr(comma - marker.size(), marker.size()), marker))
        return std::nullopt;
    return comma + 1;
}

Result<std::string> image_bytes(std::string imageData) {
    const std::optional<std::size_t> start = image_data_start(imageData);
    if (!start) return Error{"invalid image data"};
    std::optional<std::string> bytes = decode_base64(std::move(imageData), *start);
    if (!bytes || bytes->empty()) return Error{"invalid image data"};
    return std::move(*bytes);
}

}  // namespace api
