#pragma once
// The JSON bodies of the API: request records read from request bodies, reply records written
// by the JSON reply.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace api {

// Reply of the capture and text-extraction endpoints.
struct CaptureResponse {
    bool Success = false;
    std::string Data;            // left out when empty
    std::string Text;            // left out when empty
    std::string Path;            // left out when empty
    std::int64_t Timestamp = 0;  // left out when zero
    std::string Error;           // left out when empty
};

struct QueryRequest {
    std::string Prompt;
    std::string ImageData;
    std::string Model;
    bool IncludeContext = false;  // read, then ignored
    // Opt-in: the answer is streamed. Only a JSON true asks for it; any other value is ignored,
    // as an unknown member was before.
    bool Stream = false;
};

struct QueryResponse {
    bool Success = false;
    std::string Response;  // left out when empty
    std::string Error;     // left out when empty
};

struct StatusResponse {
    bool Running = false;
    std::optional<std::vector<std::string>> Models;  // null when absent or empty
};

struct PreloadRequest {
    std::string Model;
};

struct ExtractTextRequest {
    std::string ImagePath;
};

// The lines of a streamed answer, each without its line feed: {"response":"..."} for a piece,
// then {"success":true,"done":true}, or {"success":false,"error":"..."} when it fails.
std::string stream_piece_json(std::string_view piece);
std::string stream_done_json();
std::string stream_failed_json(std::string_view error);

// Compact JSON text of each reply, without the final line feed.
std::string to_json(const CaptureResponse& r);
std::string to_json(const QueryResponse& r);
std::string to_json(const StatusResponse& r);
std::string health_reply_json();   // {"status":"ok","version":"1.0.0"}
std::string preload_reply_json();  // {"success":true}

// Decoding a request body: the first JSON value of the body, an object or null.
// An error means the body is invalid (the handler answers 400 "Invalid JSON").
Status decode(std::string_view body, QueryRequest& out);
Status decode(std::string_view body, PreloadRequest& out);
Status decode(std::string_view body, ExtractTextRequest& out);

}  // namespace api
