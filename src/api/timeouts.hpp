#pragma once

#include <chrono>

namespace api {

// How long a client connection may keep the server waiting.
struct ConnectionTimeouts {
    std::chrono::seconds header{30};  // from a request's first byte to the end of its head
    std::chrono::seconds body{60};    // between two reads of a body
    std::chrono::seconds idle{120};   // waiting for the next request on an open connection
};

}  // namespace api
