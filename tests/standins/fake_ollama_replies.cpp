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

DefaultReply tags(const std::vector<std::string>& models) {
    json::array list;
    for (const auto& name : models) {
        list.push_back(json::object{{"name", name}, {"model", name}, {"size", 1}});
    }
    return json_reply(200, json::object{{"models", std::move(list)}});
}

std::string text_member(const json::object& object, std::string_view key) {
    const auto* value = object.if_contains(key);
    if (value == nullptr || !value->is_string()) return {};
    return std::string(value->get_string());
}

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
    return json_reply(200, json::object{{"model", model},
                                        {"created_at", "2026-01-01T00:00:00Z"},
                                        {"response", answer ? answer(model, prompt) : "echo: " + prompt},
                                        {"done", true}});
}

}  // namespace

DefaultReply default_reply(std::string_view method, std::string_view path, std::string_view body,
                           const std::vector<std::string>& models, const AnswerFunction& answer) {
    if (method == "GET" && path == "/api/tags") return tags(models);
    if (method == "POST" && path == "/api/generate") return generate(body, models, answer);
    return {404, "text/plain", "404 page not found"};
}

std::string chunk(std::string_view bytes) {
    char size[20];
    const int n = std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    return std::string(size, static_cast<std::size_t>(n)) + std::string(bytes) + "\r\n";
}

}  // namespace standins
