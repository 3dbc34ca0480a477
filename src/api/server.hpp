#pragma once
// The one API server object: its route table and its request handlers.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/reply.hpp"
#include "api/request.hpp"
#include "api/route.hpp"
#include "api/timeouts.hpp"

namespace api {

class APIServer {
public:
    std::string port;
    // The IP addresses to listen on; none means this machine's loopback addresses, 127.0.0.1 and
    // ::1 (the latter where the machine has IPv6).
    std::vector<std::string> listen_addresses;
    // Web origins served besides the local and app ones; "null" and "*" as AccessPolicy says.
    std::vector<std::string> allowed_origins;
    // Bounds on what one client can make the server hold.
    struct Limits {
        std::uint64_t max_body = 64u << 20;  // request bodies of the routes that read them
        ConnectionTimeouts timeouts;
    } limits;

    // Registers the routes, prints the banner and serves. Never returns: when listening fails it
    // logs the error (to standard error too) and ends the process with status 1.
    [[noreturn]] void Start();

    // The route table, in its order of registration, each route bound to a handler of this
    // server (which must outlive the table).
    RouteTable routes();

    boost::asio::awaitable<void> handleCaptureArea(ReplyWriter& w, const Request& r);
    boost::asio::awaitable<void> handleCaptureAndOCR(ReplyWriter& w, const Request& r);
    boost::asio::awaitable<void> handleExtractText(ReplyWriter& w, const Request& r);
    boost::asio::awaitable<void> handleQueryLLM(ReplyWriter& w, const Request& r);
    boost::asio::awaitable<void> handleOllamaStatus(ReplyWriter& w, const Request& r);
    boost::asio::awaitable<void> handlePreloadModel(ReplyWriter& w, const Request& r);
    boost::asio::awaitable<void> handleHealth(ReplyWriter& w, const Request& r);
    boost::asio::awaitable<void> handleCapabilities(ReplyWriter& w, const Request& r);
    boost::asio::awaitable<void> corsMiddleware(ReplyWriter& w, const Request& r);
};

APIServer NewAPIServer();

// Preload requests to the model service: at most `jobs` at once (at least 1) and at most `queue`
// more waiting in line; 4 and 64 unless set. To be called at start-up, before Start().
void set_preload_limits(std::size_t jobs, std::size_t queue);

}  // namespace api
