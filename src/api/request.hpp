#pragma once

#include <string>

// An incoming request as handlers see it.
struct Request {
    std::string method;  // as sent, case preserved
    std::string path;    // the decoded, clean path
    std::string body;    // empty unless the route reads bodies
};
