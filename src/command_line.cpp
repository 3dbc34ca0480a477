#include "command_line.hpp"

#include <algorithm>
#include <string_view>

#include <CLI/CLI.hpp>
#include <boost/asio/ip/address.hpp>

namespace {

// Written out rather than generated: the parser's own layout does not wrap long descriptions.
constexpr std::string_view help_text =
    "Usage: velk-backend [OPTIONS]\n"
    "\n"
    "A local HTTP helper service for a desktop client. It answers prompts with a local\n"
    "language model served by Ollama (starting `ollama serve` when a query finds it down),\n"
    "reads the text of image files with the Tesseract OCR program, and reports the model\n"
    "service's state. It logs to logs/velk-backend.log below its working directory.\n"
    "\n"
    "Options:\n"
    "  --working-dir DIR      Work in DIR: the log and relative image paths are below it.\n"
    "                         A directory that cannot be entered leaves the start\n"
    "                         directory, with a warning.\n"
    "  --listen ADDRESS       Listen on this IP address instead of 127.0.0.1 and ::1\n"
    "                         (repeatable). 0.0.0.0 or :: opens the service to every host\n"
    "                         on the network, and turns the Host check off.\n"
    "  --port N               TCP port to listen on (default: 8765).\n"
    "  --allow-origin ORIGIN  Also serve web pages of this exact origin, such as\n"
    "                         https://app.example:8443 (repeatable). \"null\" admits pages\n"
    "                         that send Origin: null (file:// pages, but also any page's\n"
    "                         sandboxed frames); \"*\" serves every origin.\n"
    "  --allow-network-paths  On Windows, let image paths name files on other hosts\n"
    "                         (\\\\host\\share\\page.png, //host/share/page.png). Off by\n"
    "                         default: merely looking at such a path hands the user's\n"
    "                         network credentials to that host. Devices (\\\\.\\, CON, NUL,\n"
    "                         ...) stay refused.\n"
    "  -h, --help             Print this help and exit.\n"
    "  --version              Print the version and exit.\n"
    "\n"
    "Security: by default the service listens on 127.0.0.1 and ::1 only, and then refuses\n"
    "(403) requests whose Host is not an IP address, localhost, a name under .localhost or\n"
    "this machine's name, which stops DNS rebinding. Whatever it listens on, it refuses (403)\n"
    "requests from web pages whose Origin is not local. Served are http and https pages on\n"
    "localhost, *.localhost, 127.0.0.0/8 or [::1] (any port), and the app schemes file, app,\n"
    "tauri, vscode-webview and vscode-file. Requests without an Origin (native programs,\n"
    "curl) are not affected.\n";

// Options that take a value, for telling a missing --working-dir value from one given.
bool is_own_option(std::string_view arg) {
    for (std::string_view name : {"--working-dir", "--listen", "--port", "--allow-origin",
                                  "--allow-network-paths", "--help", "--version"}) {
        if (arg == name || (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '='))
            return true;
    }
    return arg == "-h";
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& args) {
    CommandLine out;
    CLI::App app{"", "velk-backend"};
    app.allow_extras();
    std::string working_dir;
    app.add_option("--working-dir", working_dir)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option("--listen", out.listen);
    app.add_option("--port", out.port)
        ->check(CLI::Range(1, 65535))
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option("--allow-origin", out.allow_origins);
    app.add_flag("--allow-network-paths", out.allow_network_paths);
    app.set_version_flag("--version", "velk-backend 1.0.0");
    app.set_help_flag("-h,--help");

    // A --working-dir with no directory after it (last, or followed by another option) is dropped
    // here: the parser would fail on it, or take the option for the directory.
    std::vector<std::string> rest;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--working-dir" && (i + 1 == args.size() || is_own_option(args[i + 1]))) {
            out.warnings.push_back("--working-dir needs a directory; staying in the start directory");
            continue;
        }
        rest.push_back(args[i]);
    }
    std::reverse(rest.begin(), rest.end());  // CLI11 takes them last first
    try {
        app.parse(rest);
    } catch (const CLI::CallForHelp&) {
        out.exit_status = 0;
        out.output = std::string(help_text);
        return out;
    } catch (const CLI::CallForVersion& e) {
        out.exit_status = 0;
        out.output = std::string(e.what()) + "\n";
        return out;
    } catch (const CLI::ParseError& e) {
        out.exit_status = 2;
        out.output =
            "velk-backend: " + std::string(e.what()) + "\nRun 'velk-backend --help' for the options.\n";
        return out;
    }
    if (!working_dir.empty() || app.count("--working-dir") > 0) out.working_dir = working_dir;
    for (std::string& address : out.listen) {
        if (address.size() > 2 && address.front() == '[' && address.back() == ']')
            address = address.substr(1, address.size() - 2);
        boost::system::error_code ec;
        boost::asio::ip::make_address(address, ec);
        if (ec) {
            out.exit_status = 2;
            out.output = "velk-backend: --listen: not an IP address: " + address +
                         "\nRun 'velk-backend --help' for the options.\n";
            return out;
        }
    }
    for (const std::string& extra : app.remaining())
        out.warnings.push_back("ignoring unknown argument '" + extra + "'");
    return out;
}
