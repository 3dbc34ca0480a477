#pragma once
// The route table: which handler answers which path.

#include <functional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/client_link.hpp"
#include "api/reply.hpp"
#include "api/request.hpp"

namespace api {

// A request handler: answers one request with a reply. It may wait (for a model's answer, an OCR
// run), but never touches the connection; the client link is its one way back to it. The request
// is its own to take apart (a body decoded is given back at once).
using Handler = std::function<boost::asio::awaitable<Reply>(Request&, ClientLink&)>;

struct Route {
    std::string_view pattern;  // an exact path, or "/" for every path no other pattern matches
    bool reads_body;           // whether the handler reads the request body
    Handler handler;
};

// In the order of registration; exactly one catch-all "/".
using RouteTable = std::vector<Route>;

}  // namespace api
