#pragma once
// The command line: what a user can set at start-up, and the help text that says so.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ocr/text_extractor.hpp"

struct CommandLine {
    std::optional<std::string> working_dir;  // --working-dir DIR
    std::vector<std::string> listen;         // --listen ADDRESS (IP addresses, no brackets)
    unsigned short port = 8765;              // --port N
    std::vector<std::string> allow_origins;  // --allow-origin ORIGIN
    // Limits (each with its flag; the defaults are beyond what ordinary desktop use reaches).
    std::uint64_t max_body_size = 64u << 20;        // --max-body-size SIZE
    std::uint64_t max_image_size = 64u << 20;       // --max-image-size SIZE
    std::size_t ocr_jobs = 0;                       // --ocr-jobs N (0 here: the number of cores)
    std::size_t ocr_queue = 64;                     // --ocr-queue N
    std::chrono::seconds ocr_timeout{300};          // --ocr-timeout SECONDS
    std::uint64_t ocr_memory = default_ocr_memory;  // --ocr-memory SIZE
    std::chrono::seconds header_timeout{30};        // --header-timeout SECONDS
    std::chrono::seconds body_timeout{60};          // --body-timeout SECONDS
    std::chrono::seconds idle_timeout{120};         // --idle-timeout SECONDS
    std::size_t preload_jobs = 4;                   // --preload-jobs N
    std::size_t preload_queue = 64;                 // --preload-queue N
    bool allow_network_paths = false;               // --allow-network-paths
    // One line each for standard error: what was ignored, and why.
    std::vector<std::string> warnings;
    // Set when the process is to end at once: after printing `output` (the help, the version or a
    // usage error) with this exit status, without serving.
    std::optional<int> exit_status;
    std::string output;
};

// Reads the arguments (the program path first). Options may come in any order, as "--name value"
// or "--name=value". Unknown arguments, and a --working-dir without its directory, are ignored
// with a warning.
CommandLine parse_command_line(const std::vector<std::string>& args);
