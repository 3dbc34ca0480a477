#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "api/connections.hpp"
#include "api/dispatch.hpp"

namespace api {

// Serves one client connection: reads its requests one after another (pipelined ones in order),
// asks dispatch who answers each, reads or drops its body, runs the handler and writes the reply,
// until the client closes, a reply closes the connection, a request cannot be read or a time-out
// of `connections` passes.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket, const Router& router,
                                              Connections& connections);

}  // namespace api
