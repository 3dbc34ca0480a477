// Start-up: the working directory, the log file, then the server.

#include <string>
#include <vector>

#include "api/server.hpp"
#include "platform/arguments.hpp"
#include "platform/console.hpp"
#include "platform/file_system.hpp"
#include "platform/log.hpp"
#include "platform/signals.hpp"

int main(int argc, char** argv) {
    const std::vector<std::string> args = platform::arguments(argc, argv);
    if (args.size() >= 3 && args[1] == "--working-dir") platform::change_directory(args[2]);

    const std::string log_dir = "logs";
    platform::make_directories(log_dir);
    platform::log_to_file(platform::join_path(log_dir, "velk-backend.log"));

    platform::use_binary_standard_streams();
    platform::ignore_broken_pipe();
    api::APIServer server = api::NewAPIServer();
    server.Start();
}
