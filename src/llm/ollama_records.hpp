#pragma once
// The Ollama service's wire records: the generation request this system sends, and the
// generation and model-listing replies it reads.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.hpp"
#include "llm/generation_options.hpp"

namespace llm {

// Body of every POST /api/generate.
struct OllamaRequest {
    std::string Model;                // always written
    std::string Prompt;               // always written
    bool Stream = false;              // always written
    std::vector<std::string> Images;  // written when not empty
    GenerationOptions Options;        // written when not empty, keys in byte order
    std::string KeepAlive;            // "keep_alive", written when not empty
    std::string System{};             // written when not empty
};

// Compact JSON text, keys in the order above, no line feed at the end.
std::string to_json(const OllamaRequest& r);

// The same text in three pieces, head + image + tail, where `image` points into r.Images[0]
// instead of copying it: an image (megabytes of base64) is then sent from where it already is.
// When the request has no image, or its one image would not be written unchanged, `head` holds
// the whole text and the other two are empty. `image` is valid as long as `r` is unchanged.
struct JsonPieces {
    std::string head;
    std::string_view image;
    std::string tail;
};
JsonPieces to_json_pieces(const OllamaRequest& r);

// The generation reply as read: the whole body must be one JSON value (object or null).
struct OllamaResponse {
    std::string Response;
    bool Done = false;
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
    std::string Response;
    bool Done = false;
    std::string Error;
};
Status decode(std::string_view line, OllamaStreamPiece& out);

}  // namespace llm
