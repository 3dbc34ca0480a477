// End-to-end tests of the Windows build: velk-backend.exe under Wine, with the Windows stand-ins
// tesseract.exe and ollama.exe (tests/windows/). What the host's end-to-end tests check in POSIX
// terms is checked here in Windows terms: file names with backslashes and PATHEXT, the fixed
// installation folders under C:\ (in Wine's prefix), exit codes beyond 16 bits, launch failures,
// line ends, and a launched service that holds nothing of the server's.

#include <gtest/gtest.h>

#include <signal.h>
#include <strings.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <regex>

#include "argv_record.hpp"
#include "harness.hpp"

using namespace e2e;

namespace {

namespace fs = std::filesystem;

const std::string banner = "Quandrel Velk API server starting on port 8765\n";

// Every test here needs the Windows build under Wine.
class WineTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!under_wine() || std::getenv("WINEPREFIX") == nullptr ||
            std::getenv("VELK_WINE_STANDIN_DIR") == nullptr)
            GTEST_SKIP()
                << "needs VELK_BACKEND_COMMAND, VELK_WINE_STANDIN_DIR and WINEPREFIX (tests/windows)";
    }
    static std::string standin(const std::string& name) {
        return wine_path(std::string(std::getenv("VELK_WINE_STANDIN_DIR")) + "/" + name);
    }
    static fs::path drive_c() { return fs::path(std::getenv("WINEPREFIX")) / "drive_c"; }
};

std::string json_body(std::string_view image_path) {
    return "{\"imagePath\":" + boost::json::serialize(boost::json::string(image_path)) + "}";
}

std::string extraction_error(const std::string& body) {
    auto r = exchange(request("POST", "/api/extract-text", body), 60s);
    if (!r) return "<no reply>";
    auto o = boost::json::parse(r->body).as_object();
    if (auto* e = o.if_contains("error")) return std::string(e->as_string());
    return "success: " + std::string(o["text"].as_string());
}

std::string query_error(const std::string& body) {
    auto r = exchange(request("POST", "/api/query-llm", body), 60s);
    if (!r) return "<no reply>";
    auto o = boost::json::parse(r->body).as_object();
    if (auto* e = o.if_contains("error")) return std::string(e->as_string());
    return "success: " + std::string(o["response"].as_string());
}

// --- Start-up ---------------------------------------------------------------------------------

TEST_F(WineTest, BannerAndLogLinesEndWithALineFeedAlone) {
    Server first;
    EXPECT_EQ(first.stdout_text(), banner);
    Server second({.cwd = first.dir(), .wait_until_serving = false});
    ASSERT_EQ(second.wait_exit(30s), 1);
    EXPECT_EQ(second.stdout_text(), banner);
    // The system's own words follow "bind: "; they differ between Windows and Wine.
    EXPECT_TRUE(std::regex_match(
        first.log_text(),
        std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} listen tcp 127\.0\.0\.1:8765: bind: [^\r\n]+\n)")))
        << first.log_text();
    EXPECT_EQ(exchange(request("GET", "/api/health"))->status, 200);
}

TEST_F(WineTest, WorkingDirectoryWithANonAsciiName) {
    TempDir start;
    const fs::path target = start.path() / "w\xC3\xB6rk dir \xE2\x82\xAC";
    fs::create_directories(target);
    Server server(
        {.args = {"--working-dir", target.string()}, .env = {"LC_ALL=C.UTF-8"}, .cwd = start.path()});
    EXPECT_TRUE(fs::exists(target / "logs" / "velk-backend.log"));
    EXPECT_FALSE(fs::exists(start.path() / "logs"));
}

// --- Text extraction with the stand-in tesseract.exe -------------------------------------------

class WineTesseract : public WineTest {
protected:
    void SetUp() override {
        WineTest::SetUp();
        if (IsSkipped()) return;
        server.emplace();
        write_file(server->dir() / "page.png", "not really an image");
    }
    void script(const std::string& name, std::string_view content) {
        write_file(server->state() / name, content);
    }
    std::vector<std::vector<std::string>> runs() {
        return standins::decode_argv_records(read_file(server->state() / "tesseract-argv"));
    }
    std::optional<Server> server;
};

TEST_F(WineTesseract, FoundWithPathextAndGivenTheFourteenArguments) {
    script("tesseract-stdout", "\r\n  text\r\n\f");
    fs::create_directories(server->dir() / "sub dir");
    for (const char* name : {"-page.png", "a page.png", "sub dir/x y.png"})
        write_file(server->dir() / name, "x");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"page.png", "page.png"},
        {"-page.png", ".\\-page.png"},  // never read as an option
        {"a page.png", "a page.png"},
        {"sub dir\\x y.png", "sub dir\\x y.png"},
        {"sub dir/x y.png", "sub dir/x y.png"},
        {wine_path((server->dir() / "page.png").string()), wine_path((server->dir() / "page.png").string())},
    };
    for (const auto& [sent, _] : cases) EXPECT_EQ(extraction_error(json_body(sent)), "success: text") << sent;
    const std::vector<std::string> rest{"stdout",
                                        "-l",
                                        "eng",
                                        "--psm",
                                        "6",
                                        "--oem",
                                        "3",
                                        "-c",
                                        "tessedit_create_hocr=0",
                                        "-c",
                                        "tessedit_create_tsv=0",
                                        "-c",
                                        "tessedit_create_pdf=0"};
    auto argv = runs();
    ASSERT_EQ(argv.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        std::vector<std::string> want{cases[i].second};
        want.insert(want.end(), rest.begin(), rest.end());
        EXPECT_EQ(argv[i], want);
    }
}

TEST_F(WineTesseract, ExitCodesInDecimalThenHexadecimal) {
    const std::string prefix = "OCR failed: tesseract failed (using " + standin("tesseract.exe") + "): ";
    const std::pair<const char*, const char*> cases[] = {
        {"1", "exit status 1"},
        {"65535", "exit status 65535"},
        {"65536", "exit status 0x10000"},
        {"3221225477", "exit status 0xc0000005"},
    };
    for (const auto& [code, text] : cases) {
        script("tesseract-exit", code);
        EXPECT_EQ(extraction_error(R"({"imagePath":"page.png"})"), prefix + text) << code;
    }
}

TEST_F(WineTesseract, MissingImagesInWindowsForms) {
    for (const char* path :
         {"missing.png", "no such folder\\page.png", "no such folder/page.png", ".\\missing.png"}) {
        EXPECT_EQ(extraction_error(json_body(path)),
                  std::string("OCR failed: image file not found: ") + path);
    }
    EXPECT_TRUE(runs().empty());
}

// --- The fixed installation folders, in Wine's C: drive -----------------------------------------

// Puts copies of the stand-ins into the installation folders of C: for one test, and takes them
// away again afterwards.
class WineInstallFolders : public WineTest {
protected:
    void TearDown() override { remove_installed(); }
    void remove_installed() {
        for (const fs::path& folder : made) fs::remove_all(folder);
        made.clear();
    }
    void install(const std::string& windows_path, const std::string& standin_name) {
        // "C:\Program Files\Ollama\ollama.exe" -> <prefix>/drive_c/Program Files/Ollama/ollama.exe
        std::string relative = windows_path.substr(3);
        std::replace(relative.begin(), relative.end(), '\\', '/');
        const fs::path target = drive_c() / relative;
        fs::create_directories(target.parent_path());
        made.push_back(target.parent_path());
        if (standin_name.empty()) {
            fs::create_directories(target);  // a directory where the program should be
        } else {
            fs::copy_file(fs::path(std::getenv("VELK_WINE_STANDIN_DIR")) / standin_name, target,
                          fs::copy_options::overwrite_existing);
        }
    }
    // The USERNAME of Wine's session, which the server sees: Wine sets it when its session begins,
    // whatever the Unix environment of a later process says. The stand-in ollama.exe tells it.
    static const std::string& username() {
        static const std::string name = [] {
            Server server;
            write_file(server.state() / "ollama-mode", "exit");
            exchange(request("POST", "/api/query-llm", R"({"prompt":"p"})"), 60s);
            wait_until([&] { return !read_file(server.state() / "ollama-username").empty(); });
            std::string text = read_file(server.state() / "ollama-username");
            return text.substr(0, text.find('\n'));
        }();
        return name;
    }
    static std::string user_folder() { return "C:\\Users\\" + username(); }
    static ServerOptions options(bool standins_on_path = false) {
        return {.path = standins_on_path ? std::nullopt : std::optional<std::string>(system_path())};
    }
    std::vector<fs::path> made;
};

const std::string program_files_tesseract = "C:\\Program Files\\Tesseract-OCR\\tesseract.exe";
const std::string x86_tesseract = "C:\\Program Files (x86)\\Tesseract-OCR\\tesseract.exe";
const std::string program_files_ollama = "C:\\Program Files\\Ollama\\ollama.exe";
const std::string x86_ollama = "C:\\Program Files (x86)\\Ollama\\ollama.exe";

TEST_F(WineInstallFolders, TesseractFoldersInOrderAfterThePath) {
    const std::string user_tesseract = user_folder() + "\\AppData\\Local\\Tesseract-OCR\\tesseract.exe";
    const struct {
        std::vector<std::string> installed;
        bool on_path;
        std::string used;
    } cases[] = {
        {{user_tesseract, x86_tesseract, program_files_tesseract}, false, program_files_tesseract},
        {{user_tesseract, x86_tesseract}, false, x86_tesseract},
        {{user_tesseract}, false, user_tesseract},
        {{user_tesseract, program_files_tesseract}, true, standin("tesseract.exe")},
    };
    for (const auto& c : cases) {
        for (const std::string& path : c.installed) install(path, "tesseract.exe");
        Server server(options(c.on_path));
        write_file(server.dir() / "page.png", "x");
        write_file(server.state() / "tesseract-exit", "7");  // so that the message names the program
        EXPECT_EQ(extraction_error(R"({"imagePath":"page.png"})"),
                  "OCR failed: tesseract failed (using " + c.used + "): exit status 7");
        remove_installed();
    }
}

TEST_F(WineInstallFolders, AProgramThatCannotStartIsAFailureOfTheRun) {
    install(program_files_tesseract, "");  // a directory
    Server server(options());
    write_file(server.dir() / "page.png", "x");
    const std::string error = extraction_error(R"({"imagePath":"page.png"})");
    const std::string prefix = "OCR failed: tesseract failed (using " + program_files_tesseract +
                               "): fork/exec " + program_files_tesseract + ": ";
    ASSERT_TRUE(error.starts_with(prefix)) << error;
    EXPECT_TRUE(std::regex_match(error.substr(prefix.size()), std::regex("[^A-Z.][^\r\n]*[^.]"))) << error;
}

TEST_F(WineInstallFolders, OllamaFoldersInOrderAfterThePath) {
    const std::string user_ollama = user_folder() + "\\AppData\\Local\\Programs\\Ollama\\ollama.exe";
    const struct {
        std::vector<std::string> installed;
        std::string used;
    } cases[] = {
        {{x86_ollama, program_files_ollama, user_ollama}, user_ollama},
        {{x86_ollama, program_files_ollama}, program_files_ollama},
        {{x86_ollama}, x86_ollama},
    };
    for (const auto& c : cases) {
        for (const std::string& path : c.installed) install(path, "ollama.exe");
        Server server(options());
        write_file(server.state() / "ollama-mode", "exit");  // records itself, then ends
        EXPECT_TRUE(query_error(R"({"prompt":"p"})")
                        .starts_with("AI query failed: failed to send request to Ollama: "));
        ASSERT_TRUE(wait_until([&] { return !read_file(server.state() / "ollama-path").empty(); }));
        std::string launched = read_file(server.state() / "ollama-path");
        EXPECT_EQ(read_file(server.state() / "ollama-args"), "serve\n");
        // Wine may spell the folders in the letter case they have on disk.
        EXPECT_TRUE(strcasecmp(launched.c_str(), (c.used + "\n").c_str()) == 0) << launched;
        remove_installed();
    }
}

// --- A launched model service ------------------------------------------------------------------

TEST_F(WineTest, LaunchedServiceRunsOnItsOwnAndHoldsNothingOfTheServer) {
    std::optional<Server> server;
    server.emplace();
    const fs::path state = server->state();
    struct StopService {  // goes before the server, whose state folder the service watches
        fs::path state;
        ~StopService() {
            write_file(state / "ollama-stop", "");
            EXPECT_TRUE(wait_until([] { return !port_open(11434); })) << "the stand-in service did not stop";
        }
    } stop{state};
    write_file(state / "ollama-delay", "0.5");

    EXPECT_TRUE(
        query_error(R"({"prompt":"p","model":"llava:latest"})")
            .starts_with("AI query failed: failed to send request to Ollama: Post "
                         "\"http://127.0.0.1:11434/api/generate\": dial tcp 127.0.0.1:11434: connect: "));
    ASSERT_TRUE(wait_until([] { return port_open(11434); }, 30s)) << "the launched service never answered";
    EXPECT_EQ(read_file(state / "ollama-args"), "serve\n");
    EXPECT_EQ(query_error(R"({"prompt":"p","model":"llava:latest"})"),
              "success: echo: p\n\nText to analyze:\n");
    EXPECT_EQ(read_file(state / "ollama-args"), "serve\n");  // running: not launched again

    // Once the server is gone its port is free, while the service it launched serves on.
    ::kill(server->pid(), SIGKILL);
    EXPECT_TRUE(wait_until([] { return !port_open(8765); }))
        << "the launched service holds the server's socket";
    EXPECT_TRUE(port_open(11434));
}

}  // namespace
