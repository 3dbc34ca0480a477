#pragma once
// The request handlers, and the route table that binds them to their paths. Each takes the
// service, the request and the link to its client, and returns its reply.

#include <boost/asio/awaitable.hpp>

#include "api/client_link.hpp"
#include "api/reply.hpp"
#include "api/request.hpp"
#include "api/route.hpp"

namespace api {

struct Service;

boost::asio::awaitable<Reply> handleCaptureArea(Service& service, Request& r, ClientLink& client);
boost::asio::awaitable<Reply> handleCaptureAndOCR(Service& service, Request& r, ClientLink& client);
boost::asio::awaitable<Reply> handleExtractText(Service& service, Request& r, ClientLink& client);
boost::asio::awaitable<Reply> handleQueryLLM(Service& service, Request& r, ClientLink& client);
boost::asio::awaitable<Reply> handleOllamaStatus(Service& service, Request& r, ClientLink& client);
boost::asio::awaitable<Reply> handleModels(Service& service, Request& r, ClientLink& client);
boost::asio::awaitable<Reply> handlePreloadModel(Service& service, Request& r, ClientLink& client);
boost::asio::awaitable<Reply> handleHealth(Service& service, Request& r, ClientLink& client);
boost::asio::awaitable<Reply> handleCapabilities(Service& service, Request& r, ClientLink& client);
boost::asio::awaitable<Reply> corsMiddleware(Service& service, Request& r, ClientLink& client);

// The route table, in its order of registration, each route bound to its handler and to
// `service` (which must outlive the table).
RouteTable routes(Service& service);

}  // namespace api
