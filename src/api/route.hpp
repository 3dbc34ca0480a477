#pragma once
// The route table: which handler answers which path.

#include <functional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/reply.hpp"
#include "api/request.hpp"

namespace api {

// A request handler: answers one request through the reply writer. It may wait (for a model's
// answer, an OCR run), but never touches the connection.
using Handler = std::function<boost::asio::awaitable<void>(ReplyWriter&, const Request&)>;

struct Route {
    std::string_view pattern;  // an exact path, or "/" for every path no other pattern matches
    bool reads_body;           // whether the handler reads the request body
    Handler handler;
};

// In the order of registration; exactly one catch-all "/".
using RouteTable = std::vector<Route>;

}  // namespace api
