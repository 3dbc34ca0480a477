#pragma once
// The one API server object: its route table and its request handlers.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "api/reply.hpp"
#include "api/request.hpp"
#include "api/route.hpp"

namespace api {

class APIServer {
public:
    std::string port;

    // Registers the routes, prints the banner and serves on all interfaces. Never returns: when
    // listening fails it logs the error and ends the process with status 1.
    [[noreturn]] void Start();

    // The route table, in its order of registration, each route bound to a handler of this
    // server (which must outlive the table).
    RouteTable routes();

    // Sets the three cross-origin headers; every handler calls it first.
    void setCORSHeaders(ReplyWriter& w) const;

    boost::asio::awaitable<void> handleCaptureArea(ReplyWriter& w, const Request& r);
    boost::asio::awaitable<void> handleCaptureAndOCR(ReplyWriter& w, const Request& r);
    boost::asio::awaitable<void> handleExtractText(ReplyWriter& w, const Request& r);
    boost::asio::awaitable<void> handleQueryLLM(ReplyWriter& w, const Request& r);
    boost::asio::awaitable<void> handleOllamaStatus(ReplyWriter& w, const Request& r);
    boost::asio::awaitable<void> handlePreloadModel(ReplyWriter& w, const Request& r);
    boost::asio::awaitable<void> handleHealth(ReplyWriter& w, const Request& r);
    boost::asio::awaitable<void> corsMiddleware(ReplyWriter& w, const Request& r);
};

APIServer NewAPIServer();

}  // namespace api
