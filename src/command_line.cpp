#include "command_line.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include <CLI/CLI.hpp>
#include <boost/asio/ip/address.hpp>

#include "llm/ollama_address.hpp"

namespace {

// Written out rather than generated: the parser's own layout does not wrap long descriptions.
// Each option of this platform only (the manual page is made from it): its name and value alone,
// or followed by two spaces or more, then its text.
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
    "                         on the network (a warning says so).\n"
    "  --port N               TCP port to listen on (default: 8765).\n"
    "  --allow-origin ORIGIN  Also serve web pages of this exact origin, such as\n"
    "                         https://app.example:8443 (repeatable). \"null\" admits pages\n"
    "                         that send Origin: null (file:// pages, but also any page's\n"
    "                         sandboxed frames); \"*\" serves every origin.\n"
    "  --allow-host NAME      Also serve requests whose Host is NAME (repeatable), such as\n"
    "                         the name other hosts reach this machine by.\n"
    "  --allow-other-users    Serve the programs of every local user, not only those of\n"
    "                         the user the service runs as (and root).\n"
    "  --ollama-url URL       Where Ollama listens: http://HOST[:PORT] (port 80 when left\n"
    "                         out, as in any http URL). Without it, OLLAMA_HOST as Ollama\n"
    "                         reads it ([http://]HOST[:PORT]; port 11434 without http://;\n"
    "                         an empty, 0.0.0.0 or :: host is reached at this machine's\n"
    "                         loopback address), else http://127.0.0.1:11434.\n"
    "                         `ollama serve` is started only for an address of this\n"
    "                         machine.\n"
    "  --log-requests         Log one line per request answered: its method, path, reply\n"
    "                         status, duration and bytes in and out (never a body).\n"
#ifdef _WIN32
    "  --allow-network-paths  Let image paths name files on other hosts\n"
    "                         (\\\\host\\share\\page.png, //host/share/page.png). Off by\n"
    "                         default: merely looking at such a path hands the user's\n"
    "                         network credentials to that host. Devices (\\\\.\\, CON, NUL,\n"
    "                         ...) stay refused.\n"
#endif
    "\n"
    "Limits (SIZE in bytes, or with K, M or G for KiB, MiB or GiB):\n"
    "  --max-body-size SIZE   Longest request body read (default: 64M); longer: 413.\n"
    "  --max-memory SIZE      Request bodies, large heads, image files and replies held\n"
    "                         at once, all clients together (default: 512M); beyond\n"
    "                         it: 503.\n"
    "  --max-image-size SIZE  Largest image file given to Tesseract (default: 64M).\n"
    "  --max-image-pixels N   Most pixels an image may declare in its header, per page or\n"
    "                         frame (a GIF: all its frames); K, M or G as for sizes\n"
    "                         (default: 64M).\n"
    "  --ocr-jobs N           Tesseract runs at once (default: the number of cores).\n"
    "  --ocr-queue N          Extractions that may wait for a run (default: 64).\n"
    "  --ocr-timeout SECONDS  A Tesseract run is killed after this (default: 300).\n"
#ifdef _WIN32
    "  --ocr-memory SIZE      Committed memory of each Tesseract process (default: 2G).\n"
    "  --ocr-engine ENGINE    What reads the text: \"cli\" or \"auto\" (default), the\n"
    "                         tesseract program, once per image; \"worker\" (Tesseract's\n"
    "                         library kept warm) is refused here.\n"
#else
    "  --ocr-memory SIZE      Address space of each Tesseract process (default: 2G).\n"
    "  --ocr-engine ENGINE    What reads the text: \"worker\" (Tesseract's library kept\n"
    "                         warm in velk-ocr-worker processes), \"cli\" (the tesseract\n"
    "                         program, once per image) or \"auto\" (default: the worker\n"
    "                         where its library and language data are those of the\n"
    "                         tesseract program found, else that program).\n"
    "  --ocr-idle SECONDS     A worker unused this long exits (default: 60).\n"
#endif
    "  --header-timeout SECONDS\n"
    "                         Time from a request's first byte to the end of its head\n"
    "                         (default: 30).\n"
    "  --body-timeout SECONDS\n"
    "                         Time a request body may stall (default: 60); past this, a\n"
    "                         body must also come at 1 KiB/s on average.\n"
    "  --idle-timeout SECONDS\n"
    "                         Time an open connection may wait for its next request, and\n"
    "                         a reply may wait for its client to take more of it\n"
    "                         (default: 120).\n"
    "  --llm-timeout SECONDS  Time each request to Ollama may take: a probe, a model\n"
    "                         listing, a query's answer, or the silence between two pieces\n"
    "                         of a streamed one (default: 120).\n"
    "  --ollama-start-timeout SECONDS\n"
    "                         Time queries wait for an `ollama serve` this service started\n"
    "                         to answer; 0 does not wait (default: 30).\n"
    "  --preload-jobs N       Preload requests at the model service at once (default: 4).\n"
    "  --preload-queue N      Preloads that may wait for their turn (default: 64).\n"
    "\n"
    "  -h, --help             Print this help and exit.\n"
    "  --version              Print the version and exit.\n"
    "\n"
    "SIGTERM or SIGINT (Ctrl+C; on Windows also closing the console, logging off or shutting\n"
    "down) stops the service: it stops accepting, ends every running Tesseract run with what\n"
    "it started, and exits with status 0. An `ollama serve` it started keeps running.\n"
    "\n"
    "Security: by default the service listens on 127.0.0.1 and ::1 only. It refuses (403)\n"
    "requests whose Host is not an IP address, localhost, a name under .localhost, this\n"
    "machine's name or an --allow-host name, which stops DNS rebinding; requests from web\n"
    "pages whose Origin is not local, and cross-site requests without an Origin\n"
    "(Sec-Fetch-Site: cross-site). Served are http and https pages on localhost,\n"
    "*.localhost, 127.0.0.0/8 or [::1] (any port), and the app schemes file, app, tauri,\n"
    "vscode-webview and vscode-file. Programs of other local users are refused (403) where\n"
    "the system tells whose a connection is (Linux, Windows), unless --allow-other-users.\n";

// Whether `arg` names one of `app`'s options ("--port", "--port=8765", "-h"), for telling a
// missing --working-dir value from one given.
bool is_own_option(const CLI::App& app, std::string_view arg) {
    if (!arg.starts_with('-')) return false;
    return app.get_option_no_throw(std::string(arg.substr(0, arg.find('=')))) != nullptr;
}

// "1048576", "64K", "64M", "2G" (binary multiples, either case); nothing for anything else.
std::optional<std::uint64_t> parse_size(std::string_view text) {
    std::uint64_t unit = 1;
    if (!text.empty()) {
        switch (text.back()) {
            case 'k':
            case 'K':
                unit = 1u << 10;
                break;
            case 'm':
            case 'M':
                unit = 1u << 20;
                break;
            case 'g':
            case 'G':
                unit = 1u << 30;
                break;
            default:
                break;
        }
        if (unit != 1) text.remove_suffix(1);
    }
    if (text.empty() || text.size() > 12) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > std::numeric_limits<std::uint64_t>::max() / unit)
        return std::nullopt;  // no wrap to a small size
    return value * unit;
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& args) {
    CommandLine out;
    ServerSettings& server = out.settings.server;
    OcrSettings& ocr = out.settings.ocr;
    PreloadSettings& preload = out.settings.preload;
    ModelServiceSettings& model = out.settings.model;
    CLI::App app{"", "velk-backend"};
    app.allow_extras();
    std::string working_dir;
    app.add_option("--working-dir", working_dir)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option("--listen", server.listen);
    app.add_option("--port", server.port)
        ->check(CLI::Range(1, 65535))
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option("--allow-origin", server.allowed_origins);
    app.add_option("--allow-host", server.allowed_hosts);
    app.add_flag("--allow-other-users", server.allow_other_users);
    std::string max_body_size, max_image_size, ocr_memory, max_memory, max_image_pixels;
    long long ocr_timeout = ocr.timeout.count(), ocr_idle = ocr.worker_idle.count(),
              header_timeout = server.timeouts.header.count(), body_timeout = server.timeouts.body.count(),
              idle_timeout = server.timeouts.idle.count();
    const auto last = CLI::MultiOptionPolicy::TakeLast;
    app.add_option("--max-body-size", max_body_size)->multi_option_policy(last);
    app.add_option("--max-memory", max_memory)->multi_option_policy(last);
    app.add_option("--max-image-size", max_image_size)->multi_option_policy(last);
    app.add_option("--ocr-memory", ocr_memory)->multi_option_policy(last);
    app.add_option("--max-image-pixels", max_image_pixels)->multi_option_policy(last);
    const std::map<std::string, OcrEngine> engines{
        {"auto", OcrEngine::automatic}, {"cli", OcrEngine::command_line}, {"worker", OcrEngine::worker}};
    app.add_option("--ocr-engine", ocr.engine)
        ->transform(CLI::CheckedTransformer(engines, CLI::ignore_case))
        ->multi_option_policy(last);
    app.add_option("--ocr-jobs", ocr.jobs)->check(CLI::Range(1, 1024))->multi_option_policy(last);
    app.add_option("--ocr-queue", ocr.queue)->check(CLI::Range(0, 1000000))->multi_option_policy(last);
    app.add_option("--preload-jobs", preload.jobs)->check(CLI::Range(1, 1024))->multi_option_policy(last);
    app.add_option("--preload-queue", preload.queue)
        ->check(CLI::Range(0, 1000000))
        ->multi_option_policy(last);
    for (auto [name, value] :
         {std::pair{"--ocr-timeout", &ocr_timeout}, std::pair{"--ocr-idle", &ocr_idle},
          std::pair{"--header-timeout", &header_timeout}, std::pair{"--body-timeout", &body_timeout},
          std::pair{"--idle-timeout", &idle_timeout}})
        app.add_option(name, *value)->check(CLI::Range(1LL, 86400LL * 365))->multi_option_policy(last);
    long long llm_timeout = model.timeout.count(), start_timeout = model.start_timeout.count();
    app.add_option("--llm-timeout", llm_timeout)
        ->check(CLI::Range(1LL, 86400LL * 365))
        ->multi_option_policy(last);
    app.add_option("--ollama-start-timeout", start_timeout)
        ->check(CLI::Range(0LL, 86400LL * 365))
        ->multi_option_policy(last);
    app.add_option("--ollama-url", model.url)->multi_option_policy(last);
    app.add_flag("--allow-network-paths", ocr.allow_network_paths);
    app.add_flag("--log-requests", server.log_requests);
    app.set_version_flag("--version", "velk-backend " VELK_VERSION);
    app.set_help_flag("-h,--help");

    // An option of ours that takes a value but has none (last, followed by another option, or
    // "--name=" with nothing after it) is caught here: the parser would take the next option for
    // its value. A --working-dir without its directory is dropped with a warning (the service
    // stays where it started); any other, and an empty "--working-dir=", is a usage error.
    std::vector<std::string> rest;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const std::string name = arg.substr(0, arg.find('='));
        const CLI::Option* option = arg.starts_with("--") ? app.get_option_no_throw(name) : nullptr;
        if (option != nullptr && option->get_items_expected_min() > 0) {
            const bool empty = arg.size() == name.size() + 1;  // "--name="
            const bool missing = arg == name && (i + 1 == args.size() || is_own_option(app, args[i + 1]));
            if (missing && name == "--working-dir") {
                out.warnings.push_back("--working-dir needs a directory; staying in the start directory");
                continue;
            }
            if (empty || missing) {
                out.exit_status = 2;
                out.output =
                    "velk-backend: " + name + " needs a value\nRun 'velk-backend --help' for the options.\n";
                return out;
            }
        }
        rest.push_back(arg);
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
    for (auto [name, text, into] :
         {std::tuple{"--max-body-size", &max_body_size, &server.max_body},
          std::tuple{"--max-image-size", &max_image_size, &ocr.max_image_bytes},
          std::tuple{"--ocr-memory", &ocr_memory, &ocr.memory_bytes},
          std::tuple{"--max-image-pixels", &max_image_pixels, &ocr.max_image_pixels},
          std::tuple{"--max-memory", &max_memory, &server.max_memory}}) {
        if (text->empty()) continue;
        const std::optional<std::uint64_t> size = parse_size(*text);
        if (!size) {
            out.exit_status = 2;
            out.output = std::string("velk-backend: ") + name + ": not a size: " + *text +
                         "\nRun 'velk-backend --help' for the options.\n";
            return out;
        }
        *into = *size;
    }
    ocr.timeout = std::chrono::seconds(ocr_timeout);
    ocr.worker_idle = std::chrono::seconds(ocr_idle);
    model.timeout = std::chrono::seconds(llm_timeout);
    model.start_timeout = std::chrono::seconds(start_timeout);
    if (app.count("--ollama-url") > 0) {
        if (Result<llm::OllamaAddress> address = llm::parse_ollama_url(model.url); !address.ok()) {
            out.exit_status = 2;
            out.output = "velk-backend: --ollama-url: " + address.error().message +
                         "\nRun 'velk-backend --help' for the options.\n";
            return out;
        }
    }
    server.timeouts = {std::chrono::seconds(header_timeout), std::chrono::seconds(body_timeout),
                       std::chrono::seconds(idle_timeout)};
    for (std::string& address : server.listen) {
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
