#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "api/server.hpp"

// Serves one client connection: reads its requests one after another (pipelined ones in order),
// dispatches each through the route table and writes each reply, until the client closes or a
// request cannot be read. Never throws.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket, const RouteTable& routes,
                                              APIServer& server);
