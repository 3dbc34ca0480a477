#pragma once
// The one API server object: it listens, and serves every connection with the service's routes.

#include <string>

namespace api {

struct Service;

struct APIServer {
    std::string port;  // the decimal TCP port to listen on

    // Prints the banner, listens, and serves `service` (which must outlive it) until a stop
    // request (SIGTERM, SIGINT; the console's events on Windows): then returns 0 once everything
    // in flight has been answered and ended (two seconds at most). When listening fails it logs
    // the error (to standard error too) and ends the process with status 1; when a listener fails
    // while serving, it returns 1 after that line.
    int Start(Service& service);
};

APIServer NewAPIServer();

}  // namespace api
