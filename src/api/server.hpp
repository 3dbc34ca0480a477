#pragma once
// The one API server object, its route table and its request handlers.

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/reply.hpp"
#include "api/request.hpp"

class APIServer;

// A request handler: an operation of the server that answers through the reply writer.
using Handler = boost::asio::awaitable<void> (APIServer::*)(ReplyWriter&, const Request&);

struct Route {
    std::string_view pattern;  // an exact path, or "/" for every path no other pattern matches
    Handler handler;
    bool reads_body;  // whether the handler reads the request body
};

using RouteTable = std::vector<Route>;

class APIServer {
public:
    std::string port;

    // Registers the routes, prints the banner and serves on all interfaces. Never returns: when
    // listening fails it logs the error and ends the process with status 1.
    [[noreturn]] void Start();

    // The route table, in its order of registration.
    RouteTable routes();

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

// The route whose pattern matches `path` exactly, else the catch-all "/".
const Route& match_route(const RouteTable& routes, std::string_view path);
