#pragma once
// The JSON bodies of the API: request records read from request bodies, reply records written
// by the JSON reply.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace api {

// One word of a text-extraction reply (ocr::Word): its box in the image's pixels, Tesseract's
// confidence as its word table writes it (a JSON number's text), its block and its line in it.
struct WordEntry {
    std::string Text;
    std::int64_t Left = 0;
    std::int64_t Top = 0;
    std::int64_t Width = 0;
    std::int64_t Height = 0;
    std::string Confidence;  // written as it stands: "96.493073"
    std::int64_t Block = 0;
    std::int64_t Line = 0;
};

// Reply of the capture and text-extraction endpoints.
struct CaptureResponse {
    bool Success = false;
    std::string Data;                                 // left out when empty
    std::string Text;                                 // left out when empty
    std::string Path;                                 // left out when empty
    std::int64_t Timestamp = 0;                       // left out when zero
    std::string Error;                                // left out when empty
    std::optional<std::vector<WordEntry>> Words{};    // written after "text"; left out when absent
    std::optional<std::vector<std::string>> Pages{};  // written after "words"; left out when absent
};

struct QueryRequest {
    std::string Prompt;
    std::string ImageData;
    std::string Model;
    bool IncludeContext = false;  // read, then ignored
    // Opt-in: the answer is streamed. Only a JSON true asks for it; any other value is ignored,
    // as an unknown member was before.
    bool Stream = false;
    std::string System{};  // the model's system text; sent when not empty
    // The generation options the client set: each name with the JSON text of its value, checked
    // by the model client (a bad name or type is its failure, not a body that does not decode).
    std::map<std::string, std::string> Options{};
    // The form of the answer: "" when absent, else compact JSON text (a string, or an object).
    std::string Format{};
    // How long the model stays loaded after the query: "" when absent, else JSON text (a string,
    // or a number as sent).
    std::string KeepAlive{};
    // Base64 images (or data URLs of them), in order; a value that is not an array of strings
    // does not decode.
    std::vector<std::string> Images{};
    // Opt-in: a non-streamed reply carries how the answer ended.
    bool Details = false;
    // A conversation instead of a prompt: absent unless "messages" is an array. What is wrong
    // with a message (its role, content or images) is the query's failure, told by `Problem`.
    struct Message {
        std::string Role;
        std::string Content;
        std::vector<std::string> Images;
        std::string Problem;  // empty when the message is well-formed
    };
    std::optional<std::vector<Message>> Messages{};
};

// How an answer ended, as the model service told it (each member when it told it).
struct AnswerDetails {
    std::optional<std::string> DoneReason;
    std::optional<std::uint64_t> PromptTokens;
    std::optional<std::uint64_t> ResponseTokens;
    std::optional<std::uint64_t> TotalMs;
};

struct QueryResponse {
    bool Success = false;
    std::string Response;                    // left out when empty
    std::string Error;                       // left out when empty
    std::optional<AnswerDetails> Details{};  // "details", written after "response" when set
};

struct StatusResponse {
    bool Running = false;
    std::optional<std::vector<std::string>> Models;  // null when absent or empty
};

// Reply of /api/models: the installed models in the model service's order; `error` (left out
// when empty) tells why the list is empty when the service could not list them.
struct ModelEntry {
    std::string Name;
    std::uint64_t Size = 0;  // bytes
    std::string Family;
    std::string ParameterSize;
    std::string Quantization;
    std::string ModifiedAt;
    bool Loaded = false;
};
struct ModelsResponse {
    std::vector<ModelEntry> Models;
    std::string Error;
};

struct PreloadRequest {
    std::string Model;
};

struct ExtractTextRequest {
    std::string ImagePath;
    std::string ImageData;  // the image itself, instead of a path (image_bytes() decodes it)
    std::string Lang;       // Tesseract's languages ("eng", "eng+deu"); empty for English
    std::string Psm;        // the page segmentation mode: a JSON number's text as sent; empty: absent
    // Opt-in: "words" adds the words with their boxes to the reply ("text", as absent, does not).
    // From JSON only these two (any other value or type: the body does not decode); from a query
    // string as sent (the extraction refuses others). Empty: absent.
    std::string Output{};
    // Opt-in: the text of each page. From JSON "true" or "false" (a boolean); from a query string
    // as sent ("true", "1", "false", "0"; the extraction refuses others). Empty: absent.
    std::string Pages{};
    // Opt-in: the image enhanced before it is read (the worker engine only). As "pages".
    std::string Enhance{};
};

// Reply of /api/capabilities: what this service can do here and now, and the limits in force.
struct TesseractCapabilities {
    bool Found = false;
    std::string Path;                    // left out when empty
    std::string Version;                 // left out when empty
    std::vector<std::string> Languages;  // left out when empty
};
struct OllamaCapabilities {
    bool Running = false;
    bool Found = false;
    std::string Path;   // left out when empty
    std::string Url{};  // where the service is asked ("http://127.0.0.1:11434"); left out when empty
};
struct LimitsInForce {
    std::uint64_t MaxBodyBytes = 0;
    std::uint64_t OcrJobs = 0;
    std::uint64_t OcrQueue = 0;
    std::uint64_t OcrTimeoutSeconds = 0;
    std::uint64_t MaxImageBytes = 0;
};
struct CapabilitiesResponse {
    std::string Version = VELK_VERSION;
    TesseractCapabilities Tesseract;
    OllamaCapabilities Ollama;
    LimitsInForce Limits;
};

// The lines of a streamed answer, each without its line feed: {"response":"..."} for a piece,
// then {"success":true,"done":true} with how it ended ("doneReason", "promptTokens",
// "responseTokens", "totalMs", each when known), or {"success":false,"error":"..."} when it fails.
std::string stream_piece_json(std::string_view piece);
std::string stream_done_json(const AnswerDetails& details = {});
std::string stream_failed_json(std::string_view error);

// Compact JSON text of each reply, without the final line feed.
std::string to_json(const CaptureResponse& r);
std::string to_json(const QueryResponse& r);
std::string to_json(const StatusResponse& r);
std::string to_json(const ModelsResponse& r);
std::string to_json(const CapabilitiesResponse& r);
std::string health_reply_json();   // {"status":"ok","version":"1.0.0"}
std::string preload_reply_json();  // {"success":true}

// Decoding a request body: the first JSON value of the body, an object or null.
// An error means the body is invalid (the handler answers 400 "Invalid JSON").
Status decode(std::string_view body, QueryRequest& out);
Status decode(std::string_view body, PreloadRequest& out);
Status decode(std::string_view body, ExtractTextRequest& out);

// Where the base64 text of an "imageData" member begins: 0, or after the comma of a data URL
// ("data:image/png;base64,"; any media type, "data" and "base64" in any letter case). Nothing
// for text that begins "data:" but is no base64 data URL.
std::optional<std::size_t> image_data_start(std::string_view imageData);

// The image of an "imageData" member: base64 text (decode_base64's rules), alone or as a data URL
// ("data:image/png;base64," and the text; any media type, "data" and "base64" in any letter
// case). An error, "invalid image data", for anything else and for text that holds no byte.
Result<std::string> image_bytes(std::string imageData);

}  // namespace api
