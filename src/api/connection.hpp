#pragma once
// One client connection, served request after request.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "api/dispatch.hpp"
#include "api/open_connections.hpp"

namespace api {

// Serves one client connection: reads its requests one after another (pipelined ones in order),
// answers each (dispatch decides who: a handler, or the server itself) and writes the reply, until
// the client closes, a reply closes the connection, a request cannot be read, or a deadline of
// `open` passes: for the head and the body of a request, for the next request, and for a reply the
// client does not take.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket, const Router& router,
                                              OpenConnections& open);

}  // namespace api
