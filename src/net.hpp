#pragma once
// The Asio and Beast names every networking file uses, written once. Include this only from
// source files: it brings in Asio's TCP and coroutine headers.
//
// `use_tuple` is passed to each asynchronous call instead of making it the default of every I/O
// object's type (as_default_on_t): the sockets and timers then keep their ordinary types, which
// the connection pool, the acceptor and the process layer hand to one another.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace boost::beast::http {}

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

// Completion token: await the operation and get its error code as a value instead of an exception.
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
