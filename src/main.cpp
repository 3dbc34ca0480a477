// Start-up: the working directory, the log file, then the server.

#include <string>

#include "api/server.hpp"
#include "platform/file_system.hpp"
#include "platform/log.hpp"
#include "platform/signals.hpp"

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "--working-dir") platform::change_directory(argv[2]);

    const std::string log_dir = "logs";
    platform::make_directories(log_dir);
    platform::log_to_file(platform::join_path(log_dir, "velk-backend.log"));

    platform::ignore_broken_pipe();
    APIServer server = NewAPIServer();
    server.Start();
}
