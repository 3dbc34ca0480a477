#pragma once
// The first steps of the POST endpoints. Each answers its own refusal and then returns false.

#include "api/reply.hpp"
#include "api/request.hpp"

namespace api {

// Anything but exactly "POST" is refused with 405 "Method not allowed".
inline bool require_post(ReplyWriter& w, const Request& r) {
    if (r.method == "POST") return true;
    write_error(w, 405, "Method not allowed");
    return false;
}

// A body that does not decode into `out` is refused with 400 "Invalid JSON".
template <class Record>
bool decode_body(ReplyWriter& w, const Request& r, Record& out) {
    if (decode(r.body, out).ok()) return true;
    write_error(w, 400, "Invalid JSON");
    return false;
}

}  // namespace api
