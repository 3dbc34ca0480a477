#pragma once
// The one API server object: it listens, and serves every connection with the service's routes.

#include <string>

namespace api {

struct Service;

struct APIServer {
    std::string port;  // the decimal TCP port to listen on

    // Prints the banner, listens, and serves `service` (which must outlive it). Never returns:
    // when listening fails it logs the error (to standard error too) and ends the process with
    // status 1.
    [[noreturn]] void Start(Service& service);
};

APIServer NewAPIServer();

}  // namespace api
