// fake-ollama-server: the stand-in model service as a program of its own.
//   fake-ollama-server [--port N] [--models a,b] [--loaded a,b] [--detailed 0|1] [--delay-ms N] [--pid-file
//   PATH]
//                      [--stream-pieces N --stream-piece-bytes B]
// Serves on 127.0.0.1 until SIGTERM or SIGINT. --delay-ms delays every /api/generate reply.
// Exits with status 1 when the port cannot be bound, 2 on a bad command line.

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "fake_ollama.hpp"

namespace {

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

struct Flags {
    standins::FakeOllamaOptions options;
    long delay_ms = 0;
    std::string pid_file;
    std::size_t stream_pieces = 0;        // a streamed answer: this many pieces...
    std::size_t stream_piece_bytes = 16;  // ... of this many bytes each
};

bool parse(int argc, char** argv, Flags& flags) {
    flags.options.record_requests = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        if (i + 1 >= argc) return false;
        const std::string value = argv[++i];
        if (flag == "--port") {
            flags.options.port = static_cast<std::uint16_t>(std::stoul(value));
        } else if (flag == "--models") {
            flags.options.models = split_commas(value);
        } else if (flag == "--detailed") {
            flags.options.detailed = value == "1";
        } else if (flag == "--loaded") {
            flags.options.loaded = split_commas(value);
        } else if (flag == "--delay-ms") {
            flags.delay_ms = std::stol(value);
        } else if (flag == "--pid-file") {
            flags.pid_file = value;
        } else if (flag == "--stream-pieces") {
            flags.stream_pieces = std::stoul(value);
        } else if (flag == "--stream-piece-bytes") {
            flags.stream_piece_bytes = std::stoul(value);
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Flags flags;
    try {
        if (!parse(argc, argv, flags)) throw std::invalid_argument("unknown flag");
    } catch (const std::exception&) {
        std::cerr << "usage: fake-ollama-server [--port N] [--models a,b] [--loaded a,b] [--detailed 0|1] "
                     "[--delay-ms N] "
                     "[--pid-file PATH]\n"
                     "                          [--stream-pieces N --stream-piece-bytes B]\n";
        return 2;
    }

    // Blocked before the server thread starts, so that only sigwait below receives them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    try {
        standins::FakeOllama server(flags.options);
        if (flags.delay_ms > 0) {
            standins::Script delayed;
            delayed.delay = std::chrono::milliseconds(flags.delay_ms);
            server.script("/api/generate", delayed, standins::FakeOllama::always);
        }
        if (flags.stream_pieces > 0) {
            server.set_stream(standins::StreamPlan{.pieces = {std::string(flags.stream_piece_bytes, 'x')},
                                                   .repeat = flags.stream_pieces});
        }
        if (!flags.pid_file.empty()) std::ofstream(flags.pid_file) << getpid() << '\n';
        int signal = 0;
        sigwait(&stop_signals, &signal);
    } catch (const std::exception& e) {  // the port is taken
        std::cerr << "fake-ollama-server: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
