// Start-up: the command line, the working directory, the log file, then the service and its
// server.

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "api/server.hpp"
#include "api/service.hpp"
#include "command_line.hpp"
#include "llm/ollama_address.hpp"
#include "ocr/worker_location.hpp"
#include "platform/environment.hpp"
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
    // A worker that is not there now never will be while this process runs (it is looked for
    // beside this program): asked for alone, that is a usage error. Whether a worker reads as
    // the tesseract found is told per request, as that program is looked up per request.
    if (options.settings.ocr.engine == OcrEngine::worker && ocr::find_ocr_worker().empty()) {
        std::fputs(
            "velk-backend: --ocr-engine worker: no velk-ocr-worker program beside velk-backend\n"
            "Run 'velk-backend --help' for the options.\n",
            stderr);
        return 2;
    }
    if (options.working_dir && !platform::change_directory(*options.working_dir))
        warn("cannot enter '" + *options.working_dir + "'; staying in the start directory");

    if (const Status log = platform::open_log_file("logs", "velk-backend.log"); !log.ok())
        warn(log.error().message);

    platform::ignore_broken_pipe();
    platform::raise_descriptor_limit();
    platform::keep_freed_memory_for_reuse();

    // Where the model service listens: resolved once, here, where blocking is fine.
    std::optional<std::string> ollama_host;
    if (platform::has_env("OLLAMA_HOST")) ollama_host = platform::get_env("OLLAMA_HOST");
    const llm::AddressChoice choice = llm::choose_ollama_address(options.settings.model.url, ollama_host);
    if (choice.warning) warn(*choice.warning);
    std::vector<std::string> address_warnings;
    llm::ResolvedOllamaAddress ollama = llm::resolve_ollama_address(choice.address, address_warnings);
    for (const std::string& line : address_warnings) warn(line);

    api::Service service(options.settings, std::move(ollama));
    api::APIServer server = api::NewAPIServer();
    server.port = std::to_string(service.settings.server.port);
    return server.Start(service);
}
