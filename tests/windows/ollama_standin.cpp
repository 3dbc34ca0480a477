// Stand-in for the model service's executable in the Windows build, installed as ollama.exe in the
// stand-in directory (standins/ollama.sh.in is its POSIX twin). It appends its arguments, joined
// by blanks, as one line to "%VELK_TEST_STATE%\ollama-args", its own path to "ollama-path" and
// the USERNAME it sees to "ollama-username" there. Then, unless "ollama-mode" there contains "exit", it waits
// the seconds in "ollama-delay" (default 1; fractions allowed) and serves as the stand-in model service on
// 127.0.0.1:11434, with the comma-separated models of "ollama-models" when that file exists, until a file
// "ollama-stop" appears there, or that folder goes (or for at most two minutes). Exits with status
// 1 when the port is taken.

#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fake_ollama.hpp"

namespace {

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void append(const std::string& path, const std::string& line) {
    std::ofstream(path, std::ios::binary | std::ios::app) << line;
}

std::vector<std::string> split_commas(std::string_view text) {
    std::vector<std::string> parts;
    while (!text.empty()) {
        const auto comma = text.find(',');
        if (comma != 0) parts.emplace_back(text.substr(0, comma));
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return parts;
}

}  // namespace

int main(int argc, char** argv) {
    const char* state_env = std::getenv("VELK_TEST_STATE");
    const std::string state = state_env != nullptr && *state_env != '\0' ? std::string(state_env) + "\\" : "";
    std::string line;
    for (int i = 1; i < argc; ++i) line.append(i > 1 ? " " : "").append(argv[i]);
    char self[MAX_PATH];
    const DWORD self_length = GetModuleFileNameA(nullptr, self, MAX_PATH);
    if (!state.empty()) {
        append(state + "ollama-args", line + "\n");
        append(state + "ollama-path", std::string(self, self_length) + "\n");
        const char* username = std::getenv("USERNAME");
        append(state + "ollama-username", std::string(username != nullptr ? username : "") + "\n");
        if (read_file(state + "ollama-mode").value_or("").find("exit") != std::string::npos) return 0;
    }

    const std::optional<std::string> delay = state.empty() ? std::nullopt : read_file(state + "ollama-delay");
    Sleep(static_cast<DWORD>(std::strtod(delay.value_or("1").c_str(), nullptr) * 1000));
    standins::FakeOllamaOptions options;
    options.record_requests = false;
    if (const auto models = state.empty() ? std::nullopt : read_file(state + "ollama-models")) {
        options.models = split_commas(*models);
    }
    try {
        standins::FakeOllama server(options);
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (std::chrono::steady_clock::now() < until) {
            if (!state.empty() &&
                (GetFileAttributesA((state + "ollama-stop").c_str()) != INVALID_FILE_ATTRIBUTES ||
                 GetFileAttributesA(state.c_str()) == INVALID_FILE_ATTRIBUTES)) {
                break;
            }
            Sleep(20);
        }
    } catch (const std::exception& e) {
        std::cerr << "ollama stand-in: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
