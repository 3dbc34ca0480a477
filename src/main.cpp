// Start-up: the command line, the working directory, the log file, then the server.

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "api/server.hpp"
#include "command_line.hpp"
#include "ocr/text_extractor.hpp"
#include "platform/arguments.hpp"
#include "platform/console.hpp"
#include "platform/descriptors.hpp"
#include "platform/file_system.hpp"
#include "platform/log.hpp"
#include "platform/signals.hpp"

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

    platform::allow_network_paths(options.allow_network_paths);
    platform::ignore_broken_pipe();
    platform::raise_descriptor_limit();
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    set_extraction_limits({options.ocr_jobs > 0 ? options.ocr_jobs : cores, options.ocr_queue,
                           options.ocr_timeout, options.ocr_memory, options.max_image_size});

    api::set_preload_limits(options.preload_jobs, options.preload_queue);

    api::APIServer server = api::NewAPIServer();
    server.port = std::to_string(options.port);
    server.listen_addresses = options.listen;
    server.allowed_origins = options.allow_origins;
    server.limits.max_body = options.max_body_size;
    server.limits.timeouts = {options.header_timeout, options.body_timeout, options.idle_timeout};
    server.Start();
}
