#pragma once
// The first steps of the POST endpoints: each gives its refusal, or nothing when the request
// passes it.

#include <optional>

#include "api/reply.hpp"
#include "api/request.hpp"

namespace api {

// Anything but exactly "POST" is refused with 405 "Method not allowed".
inline std::optional<Reply> refuse_unless_post(const Request& r) {
    if (r.method == "POST") return std::nullopt;
    return error_reply(405, "Method not allowed");
}

// A POST whose body decodes into `out`; else the refusal: 405 for another method, 400 "Invalid
// JSON" for a body that does not decode. The body is given back once decoded: the record holds
// what the handler needs of it, within the share of memory the body was given.
template <class Record>
std::optional<Reply> refuse_unless_post_of(Request& r, Record& out) {
    if (auto refused = refuse_unless_post(r)) return refused;
    const bool decoded = decode(r.body, out).ok();
    std::string().swap(r.body);
    if (decoded) return std::nullopt;
    return error_reply(400, "Invalid JSON");
}

}  // namespace api
