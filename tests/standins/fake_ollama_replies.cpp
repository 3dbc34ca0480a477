#include "fake_ollama_replies.hpp"

#include <algorithm>
#include <cstdio>

#include <boost/json.hpp>

namespace standins {
namespace {

namespace json = boost::json;

constexpr std::string_view json_type = "application/json; charset=utf-8";

DefaultReply json_reply(unsigned status, const json::object& body) {
    return {status, std::string(json_type), json::serialize(body)};
}

DefaultReply error_reply(unsigned status, std::string_view message) {
    return json_reply(status, json::object{{"error", message}});
}

// The size in bytes of the `index`th model listed: past 32 bits, as real models are.
std::uint64_t model_size(std::size_t index) {
    return 4'000'000'000u + 1'000'001u * index;
}

// What the listing tells of a model, made up from its name and place in the list.
json::object details(std::string_view name) {
    std::string family(name.substr(0, name.find(':')));
    while (!family.empty() && (family.back() == '.' || (family.back() >= '0' && family.back() <= '9')))
        family.pop_back();
    return json::object{{"parent_model", ""},     {"format", "gguf"},
                        {"family", family},       {"families", json::array{json::value(family)}},
                        {"parameter_size", "7B"}, {"quantization_level", "Q4_0"}};
}

std::string digest(std::size_t index) {
    return std::string(63, 'a') + static_cast<char>('0' + index % 10);
}

DefaultReply tags(const std::vector<std::string>& models, bool detailed) {
    json::array list;
    for (std::size_t i = 0; i < models.size(); ++i) {
        const std::string& name = models[i];
        if (!detailed) {
            list.push_back(json::object{{"name", name}, {"model", name}, {"size", 1}});
            continue;
        }
        list.push_back(
            json::object{{"name", name},
                         {"model", name},
                         {"modified_at", "2026-01-0" + std::to_string(1 + i % 9) + "T12:00:00+01:00"},
                         {"size", model_size(i)},
                         {"digest", digest(i)},
                         {"details", details(name)}});
    }
    return json_reply(200, json::object{{"models", std::move(list)}});
}

// The loaded models: those of `loaded` that are installed, in the order of `loaded`.
DefaultReply ps(const std::vector<std::string>& models, const std::vector<std::string>& loaded) {
    json::array list;
    for (const auto& name : loaded) {
        const auto at = std::find(models.begin(), models.end(), name);
        if (at == models.end()) continue;
        const auto i = static_cast<std::size_t>(at - models.begin());
        list.push_back(json::object{{"name", name},
                                    {"model", name},
                                    {"size", model_size(i) + 1'000'000'000u},
                                    {"digest", digest(i)},
                                    {"details", details(name)},
                                    {"expires_at", "2026-01-01T13:00:00+01:00"},
                                    {"size_vram", model_size(i)}});
    }
    return json_reply(200, json::object{{"models", std::move(list)}});
}

std::string text_member(const json::object& object, std::string_view key) {
    const auto* value = object.if_contains(key);
    if (value == nullptr || !value->is_string()) return {};
    return std::string(value->get_string());
}

// The words of `text`, as the stand-in counts tokens.
std::uint64_t words(std::string_view text) {
    std::uint64_t n = 0;
    bool in_word = false;
    for (const char c : text) {
        const bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r';
        if (!space && !in_word) ++n;
        in_word = !space;
    }
    return n;
}

}  // namespace

void add_stop_details(json::object& record, std::uint64_t prompt_tokens, std::uint64_t response_tokens) {
    record["done_reason"] = "stop";
    record["total_duration"] = stand_in_total_duration;
    record["prompt_eval_count"] = prompt_tokens;
    record["eval_count"] = response_tokens;
}

std::uint64_t prompt_tokens(std::string_view path, std::string_view body) {
    json::error_code ec;
    const json::value request = json::parse(body, ec);
    if (ec || !request.is_object()) return 0;
    const auto& object = request.get_object();
    if (path != "/api/chat") return words(text_member(object, "prompt"));
    std::uint64_t n = 0;
    if (const auto* messages = object.if_contains("messages"); messages && messages->is_array())
        for (const auto& m : messages->get_array())
            if (m.is_object()) n += words(text_member(m.get_object(), "content"));
    return n;
}

namespace {

DefaultReply generate(std::string_view body, const std::vector<std::string>& models,
                      const AnswerFunction& answer) {
    json::error_code ec;
    json::value request = json::parse(body, ec);
    if (ec || !request.is_object()) return error_reply(400, "invalid request");
    const auto& object = request.get_object();
    const std::string model = text_member(object, "model");
    if (std::find(models.begin(), models.end(), model) == models.end()) {
        return error_reply(404, "model \"" + model + "\" not found, try pulling it first");
    }
    const std::string prompt = text_member(object, "prompt");
    const std::string text = answer ? answer(model, prompt) : "echo: " + prompt;
    json::object record{
        {"model", model}, {"created_at", "2026-01-01T00:00:00Z"}, {"response", text}, {"done", true}};
    add_stop_details(record, prompt_tokens("/api/generate", body), words(text));
    return json_reply(200, record);
}

// A conversation's next message: the answer to its last message's content (unset: "echo: ", that
// content and how many messages came), as a message of the assistant.
DefaultReply chat(std::string_view body, const std::vector<std::string>& models,
                  const AnswerFunction& answer) {
    json::error_code ec;
    json::value request = json::parse(body, ec);
    if (ec || !request.is_object()) return error_reply(400, "invalid request");
    const auto& object = request.get_object();
    const std::string model = text_member(object, "model");
    if (std::find(models.begin(), models.end(), model) == models.end())
        return error_reply(404, "model \"" + model + "\" not found, try pulling it first");
    const auto* messages = object.if_contains("messages");
    if (messages == nullptr || !messages->is_array() || messages->get_array().empty() ||
        !messages->get_array().back().is_object())
        return error_reply(400, "messages must not be empty");
    const std::string last = text_member(messages->get_array().back().get_object(), "content");
    const std::string text =
        answer ? answer(model, last)
               : "echo: " + last + " [" + std::to_string(messages->get_array().size()) + " messages]";
    json::object record{{"model", model},
                        {"created_at", "2026-01-01T00:00:00Z"},
                        {"message", json::object{{"role", "assistant"}, {"content", text}}},
                        {"done", true}};
    add_stop_details(record, prompt_tokens("/api/chat", body), words(text));
    return json_reply(200, record);
}

}  // namespace

DefaultReply default_reply(std::string_view method, std::string_view path, std::string_view body,
                           const std::vector<std::string>& models, const std::vector<std::string>& loaded,
                           bool detailed, const AnswerFunction& answer) {
    if (method == "GET" && path == "/api/tags") return tags(models, detailed);
    if (method == "GET" && path == "/api/ps") return ps(models, loaded);
    if (method == "POST" && path == "/api/generate") return generate(body, models, answer);
    if (method == "POST" && path == "/api/chat") return chat(body, models, answer);
    return {404, "text/plain", "404 page not found"};
}

std::string chunk(std::string_view bytes) {
    char size[20];
    const int n = std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    return std::string(size, static_cast<std::size_t>(n)) + std::string(bytes) + "\r\n";
}

}  // namespace standins
