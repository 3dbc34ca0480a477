#pragma once
// The command line: what a user can set at start-up, and the help text that says so.

#include <optional>
#include <string>
#include <vector>

#include "settings.hpp"

struct CommandLine {
    std::optional<std::string> working_dir;  // --working-dir DIR
    Settings settings;                       // every other option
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
