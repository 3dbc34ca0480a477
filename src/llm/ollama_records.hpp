#pragma once
// The Ollama service's wire records: the generation and conversation requests this system sends,
// and the generation, conversation and model-listing replies it reads.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.hpp"
#include "llm/generation_options.hpp"
#include "llm/text_pieces.hpp"

namespace llm {

// Body of every POST /api/generate.
struct OllamaRequest {
    std::string Model;                // always written
    std::string Prompt;               // always written
    bool Stream = false;              // always written
    std::vector<std::string> Images;  // written when not empty
    GenerationOptions Options;        // written when not empty, keys in byte order
    std::string KeepAlive;  // "keep_alive": JSON text (a quoted duration or a number), when not empty
    std::string System{};   // written when not empty
    std::string Format{};   // JSON text ("json" quoted, or a schema object), when not empty
};

// One message of a conversation.
struct ChatMessage {
    std::string Role;                   // "system", "user" or "assistant"
    std::string Content;                // always written
    std::vector<std::string> Images{};  // written when not empty
};

// Body of every POST /api/chat.
struct OllamaChatRequest {
    std::string Model;                  // always written
    std::vector<ChatMessage> Messages;  // always written
    bool Stream = false;                // always written
    std::string Format{};               // as in OllamaRequest
    GenerationOptions Options{};        // as in OllamaRequest
    std::string KeepAlive{};            // as in OllamaRequest
};

// Compact JSON text, keys in the order above, no line feed at the end.
std::string to_json(const OllamaRequest& r);
std::string to_json(const OllamaChatRequest& r);

// The same text in pieces, where each image that is written unchanged (base64 text is) is
// borrowed from the request instead of copied: images (megabytes of base64) are then sent from
// where they already are. The pieces are valid as long as `r` is unchanged.
TextPieces to_json_pieces(const OllamaRequest& r);
TextPieces to_json_pieces(const OllamaChatRequest& r);

// How an answer ended, as the model service's last record tells it (each when it tells it).
struct StopDetails {
    std::optional<std::string> DoneReason;          // "done_reason"
    std::optional<std::uint64_t> PromptTokens;      // "prompt_eval_count"
    std::optional<std::uint64_t> ResponseTokens;    // "eval_count"
    std::optional<std::uint64_t> TotalNanoseconds;  // "total_duration"
};

// The generation reply as read: the whole body must be one JSON value (object or null).
// A conversation's reply carries its text as "message"."content" instead of "response". The
// stop details are read when they are of their type (else left unset, as unknown members are).
struct OllamaResponse {
    std::string Response;
    bool Done = false;
    StopDetails Details{};
};
Status decode(std::string_view body, OllamaResponse& out);

// GET /api/tags reply as read: the first JSON value of the body (object or null); "models" an
// array (or null) of objects (or null) whose "name" is a string (or null).
struct OllamaTagsResponse {
    struct Entry {
        std::string Name;
    };
    std::vector<Entry> Models;
};
Status decode(std::string_view body, OllamaTagsResponse& out);

// A model as GET /api/tags describes it (and GET /api/ps, the models loaded now, names it): the
// first JSON value of the body; "models" an array (or null) of objects (or null). Strings may be
// null; "size" a whole number from 0 to 2^64-1 (or null); "details" an object (or null).
struct OllamaModel {
    std::string Name;
    std::uint64_t Size = 0;
    std::string ModifiedAt;         // "modified_at"
    std::string Family;             // "details"."family"
    std::string ParameterSize;      // "details"."parameter_size"
    std::string QuantizationLevel;  // "details"."quantization_level"
};
struct OllamaModelList {
    std::vector<OllamaModel> Models;
};
Status decode(std::string_view body, OllamaModelList& out);

// One line of a streamed generation reply: a piece of the answer, the end of it, or an error.
struct OllamaStreamPiece {
    std::string Response;  // or "message"."content"
    bool Done = false;
    std::string Error;
    StopDetails Details{};
};
Status decode(std::string_view line, OllamaStreamPiece& out);

}  // namespace llm
