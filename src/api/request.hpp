#pragma once
// An incoming request: the head that decides who answers it, and the request as handlers see it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace api {

// The request line and the header fields that dispatch looks at, as the connection read them.
// Views into the connection's parser: valid while this request is served.
struct RequestHead {
    std::string_view method;                 // as sent, case preserved
    std::string_view target;                 // as sent
    unsigned version = 11;                   // 10 for HTTP/1.0, 11 for HTTP/1.1
    std::size_t host_fields = 1;             // how many Host fields it carries
    std::string_view host;                   // the Host field; empty when absent
    std::optional<std::string_view> origin;  // the Origin field, when present
    std::string_view sec_fetch_site;         // the Sec-Fetch-Site field; empty when absent
    std::string_view expect;                 // the Expect field; empty when absent
    std::size_t transfer_encoding_fields = 0;
    std::string_view transfer_encoding;           // the (first) Transfer-Encoding field
    std::optional<std::uint64_t> content_length;  // the declared body length, when declared
    // An Access-Control-Request-Method field is present: with OPTIONS, a browser's preflight.
    bool access_control_request_method = false;
};

// A request as handlers see it.
struct Request {
    std::string method;        // as sent, case preserved
    std::string path;          // the decoded, clean path
    std::string query;         // after "?", as sent (empty when none)
    std::string content_type;  // the Content-Type field, as sent (empty when absent)
    std::string body;          // empty unless the route reads bodies
};

}  // namespace api
