#include "llm/ollama_records.hpp"

#include <charconv>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace llm {

std::string to_json(const OllamaRequest& r) {
    std::string out;
    out.reserve(r.Prompt.size() + (r.Images.empty() ? 0 : r.Images.front().size()) + 256);
    json::ObjectWriter w(out);
    w.string("model", r.Model).string("prompt", r.Prompt).boolean("stream", r.Stream);
    if (!r.Images.empty()) json::append_string_array(w.key("images"), r.Images);
    if (!r.Options.empty()) {
        json::ObjectWriter options(w.key("options"));
        for (const auto& [name, value] : r.Options) {
            if (const auto* whole = std::get_if<std::int64_t>(&value))
                options.integer(name, *whole);
            else if (const auto* number = std::get_if<double>(&value))
                options.number(name, *number);
            else
                json::append_string_array(options.key(name), std::get<std::vector<std::string>>(value));
        }
        options.close();
    }
    if (!r.KeepAlive.empty()) w.string("keep_alive", r.KeepAlive);
    if (!r.System.empty()) w.string("system", r.System);
    w.close();
    return out;
}

JsonPieces to_json_pieces(const OllamaRequest& r) {
    if (r.Images.size() != 1 || !json::written_unchanged(r.Images.front())) return {to_json(r), {}, {}};
    // Written with an empty image, then cut where the image goes: between the quotes of `[""]`
    // (in the other texts a quotation mark is always escaped, so this can only be the key).
    const OllamaRequest without{r.Model,   r.Prompt,    r.Stream, {std::string()},
                                r.Options, r.KeepAlive, r.System};
    std::string text = to_json(without);
    const std::size_t cut = text.find("\"images\":[\"\"]") + std::string_view("\"images\":[\"").size();
    return {text.substr(0, cut), r.Images.front(), text.substr(cut)};
}

Status decode(std::string_view body, OllamaResponse& out) {
    const json::Field fields[] = {{"response", &out.Response}, {"done", &out.Done}};
    return json::decode(body, json::Extent::whole_text,
                        [&](json::Reader& r) { return json::read_object(r, fields); });
}

namespace {

// A listing of the model service, {"models": [ENTRY, ...]} (its first value), into `models`, each
// entry read by `read_entry` into a new element.
template <class Entry, class ReadEntry>
Status decode_listing(std::string_view body, std::vector<Entry>& models, ReadEntry read_entry) {
    auto entry = [&](json::Reader& r) { return read_entry(r, models.emplace_back()); };
    auto list = [&](json::Reader& r) {
        models.clear();  // an array replaces the list, and null empties it
        return json::read_array(r, entry);
    };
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
        if (ec != std::errc{} || end != text.data() + text.size())
            return Error{"cannot unmarshal number " + std::string(text) + " into field size of type uint64"};
        out = value;
        return Status{};
    };
}

}  // namespace

Status decode(std::string_view body, OllamaModelList& out) {
    return decode_listing(body, out.Models, [](json::Reader& r, auto& m) {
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
    const json::Field fields[] = {{"response", &out.Response}, {"done", &out.Done}, {"error", &out.Error}};
    return json::decode(line, json::Extent::whole_text,
                        [&](json::Reader& r) { return json::read_object(r, fields); });
}

}  // namespace llm
