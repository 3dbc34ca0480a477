#pragma once
// What the model service answers when nothing is scripted: a function from a request to a reply,
// with no I/O of its own.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "fake_ollama.hpp"

namespace standins {

struct DefaultReply {
    unsigned status = 200;
    std::string content_type;
    std::string body;
};

// GET /api/tags lists `models` (`detailed`: each with a size, a date and details made up from its
// name and place; else name and size 1 alone, a listing short enough that a probe that reads no
// body finds it whole with the head), GET /api/ps those of `loaded` that are in `models`; POST /api/generate
// answers for a known model with `answer` (unset: "echo: " and the prompt), 404 for an unknown one, 400 for a
// body that is not a JSON object (its last record carries the stop details, add_stop_details); POST
// /api/chat answers a conversation likewise, as a message of the assistant; any other method and path gives
// 404 with a plain-text body.
DefaultReply default_reply(std::string_view method, std::string_view path, std::string_view body,
                           const std::vector<std::string>& models, const std::vector<std::string>& loaded,
                           bool detailed, const AnswerFunction& answer);

// How long every answer of the stand-in took, in nanoseconds ("total_duration").
inline constexpr std::uint64_t stand_in_total_duration = 1'234'567'891;

// The stop details of a last record, as the real service gives them: "done_reason" "stop", the
// total duration above, and the counts of tokens (the stand-in counts words).
void add_stop_details(boost::json::object& record, std::uint64_t prompt_tokens,
                      std::uint64_t response_tokens);

// The words of a generation request's prompt (`path` /api/generate), or of every message's content
// of a conversation (/api/chat): the stand-in's count of the prompt's tokens.
std::uint64_t prompt_tokens(std::string_view path, std::string_view body);

// `bytes` as one chunk of a chunked HTTP body.
std::string chunk(std::string_view bytes);

}  // namespace standins
