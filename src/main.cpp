// Start-up: the command line, the working directory, the log file, then the service and its
// server.

#include <cstdio>
#include <string>

#include "api/server.hpp"
#include "api/service.hpp"
#include "command_line.hpp"
#include "platform/file_system.hpp"
#include "platform/log.hpp"
#include "platform/startup.hpp"

namespace {

void warn(const std::string& line) {
    std::fprintf(stderr, "velk-backend: warning: %s\n", line.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    platform::use_binary_standard_streams();
    const CommandLine options = parse_command_line(platform::arguments(argc, argv));
    if (options.exit_status) {
        std::fputs(options.output.c_str(), *options.exit_status == 0 ? stdout : stderr);
        return *options.exit_status;
    }
    for (const std::string& line : options.warnings) warn(line);
    if (options.working_dir && !platform::change_directory(*options.working_dir))
        warn("cannot enter '" + *options.working_dir + "'; staying in the start directory");

    if (const Status log = platform::open_log_file("logs", "velk-backend.log"); !log.ok())
        warn(log.error().message);

    platform::ignore_broken_pipe();
    platform::raise_descriptor_limit();

    api::Service service(options.settings);
    api::APIServer server = api::NewAPIServer();
    server.port = std::to_string(service.settings.server.port);
    server.Start(service);
}
