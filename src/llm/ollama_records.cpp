/*
 * Writes requests to the model service as JSON text and reads its replies into records. Each
 * request type has a single write function behind both to_json and to_json_pieces; whether it is
 * given a Cuts list decides if images are copied in or left out and noted. Each decode builds a
 * table of fields whose readers store straight into the caller's record, so a failed decode may
 * leave it partly filled. The readers differ in strictness: an odd token count in an answer is
 * passed over, while an odd size in a model listing fails the decode.
 */
#include "llm/ollama_records.hpp"

#include <charconv>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace llm {

namespace {

// Writes the JSON text of a request into `out`; where `cuts` is given, each image that is written
// unchanged is left empty between its quotes, and its place and text noted in `cuts`.
using Cuts = std::vector<std::pair<std::size_t, std::string_view>>;

void write_images(std::string& out, const std::vector<std::string>& images, Cuts* cuts) {
    out.push_back('[');
    for (const std::string& image : images) {
        // The last character tells whether an image came before: it is '[' only ahead of the first
        // one, so no index is needed.
        if (out.back() != '[') out.push_back(',');
        if (cuts != nullptr && json::written_unchanged(image)) {
            out.push_back('"');
            // The offset lies between the two quotes, so the text before the cut ends with the
            // opening quote and the text after it starts with the closing one. The view points
            // into the request's own string, which must outlive it.
            cuts->emplace_back(out.size(), image);
            out.push_back('"');
        } else {
            json::append_string(out, image);
        }
    }
    out.push_back(']');
}

void write_options(json::ObjectWriter& w, const GenerationOptions& given) {
    // Returns before the key is written, so empty options leave no "options" member at all.
    if (given.empty()) return;
    json::ObjectWriter options(w.key("options"));
    for (const auto& [name, value] : given) {
        if (const auto* whole = std::get_if<std::int64_t>(&value))
            options.integer(name, *whole);
        else if (const auto* number = std::get_if<double>(&value))
            options.number(name, *number);
        else
            json::append_string_array(options.key(name), std::get<std::vector<std::string>>(value));
    }
    options.close();
}

void write(const OllamaRequest& r, std::string& out, Cuts* cuts) {
    // Only an estimate to save reallocations: the first image counts when images are copied in,
    // and not when they are cut out. The text may still grow past it.
    out.reserve(r.Prompt.size() + (cuts || r.Images.empty() ? 0 : r.Images.front().size()) + 256);
    json::ObjectWriter w(out);
    w.string("model", r.Model).string("prompt", r.Prompt).boolean("stream", r.Stream);
    if (!r.Images.empty()) write_images(w.key("images"), r.Images, cuts);
    // Format and KeepAlive already hold JSON text, quotes included, so they are appended raw;
    // w.string would quote them a second time. Malformed text in them would spoil the whole
    // request.
    if (!r.Format.empty()) w.key("format").append(r.Format);
    write_options(w, r.Options);
    if (!r.KeepAlive.empty()) w.key("keep_alive").append(r.KeepAlive);
    if (!r.System.empty()) w.string("system", r.System);
    w.close();
}

void write(const OllamaChatRequest& r, std::string& out, Cuts* cuts) {
    json::ObjectWriter w(out);
    w.string("model", r.Model);
    std::string& list = w.key("messages");
    list.push_back('[');
    for (const ChatMessage& m : r.Messages) {
        // The same comma test as in write_images: after a finished message the last character is
        // '}'.
        if (list.back() != '[') list.push_back(',');
        json::ObjectWriter message(list);
        message.string("role", m.Role).string("content", m.Content);
        // Images of all messages go into one list, in the order they are written, so the offsets
        // rise as pieces_of needs.
        if (!m.Images.empty()) write_images(message.key("images"), m.Images, cuts);
        // The message must be closed before the next comma or the final ']' is put into the same
        // buffer.
        message.close();
    }
    list.push_back(']');
    w.boolean("stream", r.Stream);
    if (!r.Format.empty()) w.key("format").append(r.Format);
    write_options(w, r.Options);
    if (!r.KeepAlive.empty()) w.key("keep_alive").append(r.KeepAlive);
    w.close();
}

// Splits the text at the cuts. For the text ["",""] with images A and B the cuts are at 2 and 5:
// the head is [" and then comes A, followed by "," and then B, followed by "]. Joined in that
// order, the pieces give the same text as to_json.
template <class Request>
TextPieces pieces_of(const Request& r) {
    std::string text;
    Cuts cuts;
    write(r, text, &cuts);
    TextPieces out;
    std::size_t from = 0;
    for (const auto& [at, image] : cuts) {
        if (out.rest.empty())
            out.head = text.substr(0, at);
        else
            out.rest.back().after = text.substr(from, at - from);
        // The text after this image is not known yet: the next cut, or the end of the loop, fills
        // it in.
        out.rest.push_back({image, {}});
        from = at;
    }
    // Without cuts the whole text is the head, moved instead of copied.
    if (out.rest.empty())
        out.head = std::move(text);
    else
        out.rest.back().after = text.substr(from);
    return out;
}

}  // namespace

std::string to_json(const OllamaRequest& r) {
    std::string out;
    write(r, out, nullptr);
    return out;
}

std::string to_json(const OllamaChatRequest& r) {
    std::string out;
    write(r, out, nullptr);
    return out;
}

TextPieces to_json_pieces(const OllamaRequest& r) {
    return pieces_of(r);
}

TextPieces to_json_pieces(const OllamaChatRequest& r) {
    return pieces_of(r);
}

namespace {

// A whole number from 0 to 2^64-1, or nothing for any other value (which is read past).
json::ValueReader lenient_count(std::optional<std::uint64_t>& out) {
    return [&out](json::Reader& r) -> Status {
        const bool number = r.kind() == "number";
        const std::size_t start = r.position();
        // Skipping comes first, so the reader is past the value whatever it is; malformed JSON is
        // still an error.
        if (Status skipped = r.skip(); !skipped.ok()) return skipped;
        if (!number) return Status{};
        const std::string_view text = r.text().substr(start, r.position() - start);
        std::uint64_t value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        // The whole token must be used up. "1.5" and "1e3" stop early, "-1" does not fit an
        // unsigned type and 2^64 is out of range, so each of them leaves `out` as it was.
        if (ec == std::errc{} && end == text.data() + text.size()) out = value;
        return Status{};
    };
}

// A string, or nothing for any other value (which is read past).
json::ValueReader lenient_text(std::optional<std::string>& out) {
    return [&out](json::Reader& r) -> Status {
        // Null takes this path too, so it leaves the value unset instead of making it an empty
        // string.
        if (r.peek() != '"') return r.skip();
        return r.string(out.emplace());
    };
}

// "message": {"content": ...} of a conversation's reply, into `content`.
json::ValueReader message_content(std::string& content) {
    return [&content](json::Reader& r) -> Status {
        const json::Field fields[] = {{"content", &content}};
        return json::read_object(r, fields);
    };
}

}  // namespace

Status decode(std::string_view body, OllamaResponse& out) {
    // "response" and "message" fill the same string, so a caller need not know which kind of
    // request was answered.
    const json::Field fields[] = {{"response", &out.Response},
                                  {"message", message_content(out.Response)},
                                  {"done", &out.Done},
                                  {"done_reason", lenient_text(out.Details.DoneReason)},
                                  {"prompt_eval_count", lenient_count(out.Details.PromptTokens)},
                                  {"eval_count", lenient_count(out.Details.ResponseTokens)},
                                  {"total_duration", lenient_count(out.Details.TotalNanoseconds)}};
    return json::decode(body, json::Extent::whole_text,
                        [&](json::Reader& r) { return json::read_object(r, fields); });
}

namespace {

// A listing of the model service, {"models": [ENTRY, ...]} (its first value), into `models`, each
// entry read by `read_entry` into a new element.
template <class Entry, class ReadEntry>
Status decode_listing(std::string_view body, std::vector<Entry>& models, ReadEntry read_entry) {
    // The new element exists before its entry is read. The reference is good only for that entry,
    // because the next emplace_back may move the elements.
    auto entry = [&](json::Reader& r) { return read_entry(r, models.emplace_back()); };
    auto list = [&](json::Reader& r) {
        models.clear();  // an array replaces the list, and null empties it
        return json::read_array(r, entry);
    };
    // The readers capture locals by reference, which works because decoding ends before this
    // function returns.
    const json::Field fields[] = {{"models", json::ValueReader(list)}};
    return json::decode(body, json::Extent::first_value,
                        [&](json::Reader& r) { return json::read_object(r, fields); });
}

}  // namespace

Status decode(std::string_view body, OllamaTagsResponse& out) {
    return decode_listing(body, out.Models, [](json::Reader& r, auto& e) {
        const json::Field fields[] = {{"name", &e.Name}};
        return json::read_object(r, fields);
    });
}

namespace {

// A whole number of bytes, or null (which leaves it as it was).
json::ValueReader byte_count(std::uint64_t& out) {
    return [&out](json::Reader& r) -> Status {
        if (r.null()) return Status{};
        const std::string_view kind = r.kind();
        if (kind != "number") return Error{"cannot unmarshal " + std::string(kind) + " into field size"};
        const std::size_t start = r.position();
        if (Status skipped = r.skip(); !skipped.ok()) return skipped;
        const std::string_view text = r.text().substr(start, r.position() - start);
        std::uint64_t value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        // Stricter than lenient_count: a negative, fractional or too large size fails the decode,
        // and `out` is set only after this check.
        if (ec != std::errc{} || end != text.data() + text.size())
            return Error{"cannot unmarshal number " + std::string(text) + " into field size of type uint64"};
        out = value;
        return Status{};
    };
}

}  // namespace

Status decode(std::string_view body, OllamaModelList& out) {
    return decode_listing(body, out.Models, [](json::Reader& r, auto& m) {
        // The nested object is flattened into the same model record, so its members land beside
        // the name and size.
        auto details = [&m](json::Reader& d) {
            const json::Field fields[] = {{"family", &m.Family},
                                          {"parameter_size", &m.ParameterSize},
                                          {"quantization_level", &m.QuantizationLevel}};
            return json::read_object(d, fields);
        };
        const json::Field fields[] = {{"name", &m.Name},
                                      {"size", byte_count(m.Size)},
                                      {"modified_at", &m.ModifiedAt},
                                      {"details", json::ValueReader(details)}};
        return json::read_object(r, fields);
    });
}

Status decode(std::string_view line, OllamaStreamPiece& out) {
    // An error sent by the service is decoded like any other member, so a good Status does not
    // mean a good answer: Error has to be looked at too. Nothing here clears `out` first.
    const json::Field fields[] = {{"response", &out.Response},
                                  {"message", message_content(out.Response)},
                                  {"done", &out.Done},
                                  {"error", &out.Error},
                                  {"done_reason", lenient_text(out.Details.DoneReason)},
                                  {"prompt_eval_count", lenient_count(out.Details.PromptTokens)},
                                  {"eval_count", lenient_count(out.Details.ResponseTokens)},
                                  {"total_duration", lenient_count(out.Details.TotalNanoseconds)}};
    return json::decode(line, json::Extent::whole_text,
                        [&](json::Reader& r) { return json::read_object(r, fields); });
}

}  // namespace llm
