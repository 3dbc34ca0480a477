// End-to-end tests of the Windows build: velk-backend.exe under Wine, with the Windows stand-ins
// tesseract.exe and ollama.exe (tests/windows/). What the host's end-to-end tests check in POSIX
// terms is checked here in Windows terms: file names with backslashes and PATHEXT, the fixed
// installation folders under C:\ (in Wine's prefix), exit codes beyond 16 bits, launch failures,
// line ends, and a launched service that holds nothing of the server's. And what only Windows
// has: batch files on PATH, network and device paths, long paths, clients that reset before they
// are accepted, and the program's resources.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <strings.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "argv_record.hpp"
#include "harness.hpp"
#include "tesseract_arguments.hpp"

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
        write_file(server->dir() / "page.png", test_image());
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
        write_file(server->dir() / name, test_image());
    // The service reads each file itself and gives its bytes on standard input: no path reaches
    // Tesseract's command line.
    const std::vector<std::string> cases = {
        "page.png",         "-page.png",       "a page.png",
        "sub dir\\x y.png", "sub dir/x y.png", wine_path((server->dir() / "page.png").string()),
    };
    for (const auto& sent : cases) EXPECT_EQ(extraction_error(json_body(sent)), "success: text") << sent;
    auto argv = runs();
    std::erase_if(argv, [](const auto& args) { return args.size() == 1; });  // --version, --list-langs
    ASSERT_EQ(argv.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(argv[i], tesseract_arguments("stdin"));
    EXPECT_EQ(read_file(server->state() / "tesseract-stdin"), test_image());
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

// How many processes have `marker` in their command line. Wine runs each Windows process as a
// Unix process and shows its Windows command line in /proc; an ended one (a zombie) shows none.
std::size_t processes_naming(const std::string& marker) {
    std::size_t count = 0;
    std::error_code error;
    for (fs::directory_iterator entry("/proc", error), end; !error && entry != end; entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string command = read_file(entry->path() / "cmdline");
        std::replace(command.begin(), command.end(), '\0', ' ');
        if (command.find(marker) != std::string::npos) ++count;
    }
    return count;
}

// A run is killed with everything it started (its job) when its client leaves, when it times out,
// and when the service itself is killed outright (the system closes the service's handle of the
// job, which ends all in it). The stand-in starts a copy of itself that would outlive it by a
// minute; the run and that copy are the only processes of the stand-in's program (tesseract.exe)
// while the test runs.
TEST_F(WineTest, AKilledRunEndsWithEverythingItStarted) {
    enum class End { client_leaves, time_out, service_killed };
    const struct {
        const char* name;
        std::vector<std::string> args;
        End end;
    } cases[] = {
        {"client leaves", {}, End::client_leaves},
        {"time-out", {"--ocr-timeout", "3"}, End::time_out},
        {"service killed", {}, End::service_killed},
    };
    for (const auto& c : cases) {
        Server server({.args = c.args});
        write_file(server.state() / "tesseract-grandchild", "");
        write_file(server.state() / "tesseract-sleep-ms", "60000");
        write_file(server.state() / "page.png", test_image());
        const std::string marker = "tesseract.exe";
        auto client = std::make_unique<Connection>();
        client->send(request("POST", "/api/extract-text",
                             json_body(wine_path((server.state() / "page.png").string()))));
        ASSERT_TRUE(
            wait_until([&] { return fs::exists(server.state() / "tesseract-grandchild-started"); }, 30s))
            << c.name << ": the stand-in started nothing";
        EXPECT_EQ(processes_naming(marker), 2u) << c.name << ": the run and what it started";
        if (c.end == End::client_leaves) {
            client.reset();
        } else if (c.end == End::service_killed) {
            ASSERT_EQ(::kill(server.pid(), SIGKILL), 0);
        } else {
            const auto reply = client->read_reply(30s);
            ASSERT_TRUE(reply) << c.name;
            EXPECT_EQ(error_of(reply->body),
                      "OCR failed: tesseract timed out after 3 s (using " + standin("tesseract.exe") + ")");
        }
        EXPECT_TRUE(wait_until([&] { return processes_naming(marker) == 0; }, 5s))
            << c.name << ": " << processes_naming(marker) << " processes of the run outlived it";
    }
}

// --- What Windows alone has -------------------------------------------------------------------

const std::string not_found =
    "OCR failed: tesseract not found - install from "
    "https://tesseract-ocr.github.io/tessdoc/Installation.html";

// A tesseract.bat would run under cmd.exe, which reads its command line by rules of its own: with
// it, the image path "x&pwn&\..\page.png" (which names page.png) would run pwn.bat. The lookup passes
// over batch files as if they were not there, so nothing runs, or the tesseract.exe behind it.
TEST_F(WineTest, BatchFilesOnThePathAreNeverRun) {
    TempDir bin;
    TempDir state;  // pwn.bat leaves its mark here
    const fs::path mark = state.path() / "pwned";
    const std::string pwn = "@echo pwned> \"" + wine_path(mark.string()) + "\"\r\n";
    write_file(bin.path() / "tesseract.bat", "@echo batch text\r\n");
    write_file(bin.path() / "tesseract.cmd", "@echo batch text\r\n");
    write_file(bin.path() / "pwn.bat", pwn);
    const std::string injection = "x&pwn&\\..\\page.png";
    for (const bool exe_behind : {false, true}) {
        const std::string path = bin.path().string() + ":" + (exe_behind ? standin_path() : system_path());
        Server server({.path = path});
        write_file(server.dir() / "page.png", test_image());
        write_file(server.dir() / "pwn.bat", pwn);  // cmd.exe looks in the working directory first
        EXPECT_EQ(extraction_error(json_body(injection)), exe_behind ? "success: stand-in text" : not_found);
        EXPECT_EQ(extraction_error(json_body("page.png")), exe_behind ? "success: stand-in text" : not_found);
        EXPECT_FALSE(fs::exists(mark)) << "the injected command ran";
        if (exe_behind) {
            auto argv = standins::decode_argv_records(read_file(server.state() / "tesseract-argv"));
            std::erase_if(argv, [](const auto& args) { return args.size() == 1; });
            ASSERT_EQ(argv.size(), 2u);
            EXPECT_EQ(argv[0][0], "stdin");  // the path never reaches a command line
        }
    }
}

// Whether anything opened, read, listed or changed a directory (inotify) since the watch began;
// Wine looks a name up in its folder when the name does not match a file exactly.
class DirectoryWatch {
public:
    explicit DirectoryWatch(const fs::path& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ < 0 || ::inotify_add_watch(fd_, dir.c_str(), IN_ALL_EVENTS) < 0)
            ADD_FAILURE() << "inotify cannot watch " << dir;
    }
    ~DirectoryWatch() { ::close(fd_); }
    DirectoryWatch(const DirectoryWatch&) = delete;
    DirectoryWatch& operator=(const DirectoryWatch&) = delete;
    bool touched() {
        alignas(inotify_event) char buffer[4096];
        bool any = false;
        while (::read(fd_, buffer, sizeof buffer) > 0) any = true;
        return any;
    }

private:
    int fd_;
};

// A share of another host as Wine serves UNC paths: from the folder dosdevices/unc/HOST/SHARE of
// its prefix. Removed afterwards.
struct WineShare {
    WineShare() { fs::create_directories(folder); }
    ~WineShare() { fs::remove_all(fs::path(std::getenv("WINEPREFIX")) / "dosdevices" / "unc" / "velk-host"); }
    const fs::path folder =
        fs::path(std::getenv("WINEPREFIX")) / "dosdevices" / "unc" / "velk-host" / "share";
};

// Merely opening a path of another host makes Windows offer it the user's credentials (NTLM, over
// SMB or WebDAV), and a device path reaches devices rather than files: both are refused before
// any file-system call, and no process starts. --allow-network-paths lifts the refusal of other
// hosts' paths only.
TEST_F(WineTest, NetworkAndDevicePathsAreRefusedUntouched) {
    WineShare share;
    write_file(share.folder / "page.png", test_image());
    TempDir local;
    const std::string folder = wine_path(local.path().string());  // Z:\tmp\velk-e2e-...
    const std::vector<std::pair<std::string, bool>> network = {
        // path, in the share (else in `local`)
        {"\\\\velk-host\\share\\Missing.png", true},
        {"//velk-host/share/Missing.png", true},
        {"\\/velk-host\\share\\Missing.png", true},
    };
    const std::vector<std::pair<std::string, bool>> devices = {
        {"\\\\?\\UNC\\velk-host\\share\\Missing.png", true},
        {"\\\\.\\" + folder + "\\Missing.png", false},
        {"\\\\?\\" + folder + "\\Missing.png", false},
        {"//./" + folder + "/Missing.png", false},
        {"\\??\\" + folder + "\\Missing.png", false},
        {"CON", false},
        {"nul.png", false},
        {"sub\\AUX.png", false},
        {folder + "\\com1", false},
        {"LPT1.txt", false},
        {"conout$", false},
    };
    const auto refused = [](const std::string& path) { return "OCR failed: not a regular file: " + path; };
    {
        Server server;
        for (const auto& list : {network, devices}) {
            for (const auto& [path, in_share] : list) {
                DirectoryWatch watch(in_share ? share.folder : local.path());
                EXPECT_EQ(extraction_error(json_body(path)), refused(path));
                EXPECT_FALSE(watch.touched()) << path << " was looked up";
            }
        }
        EXPECT_EQ(read_file(server.state() / "tesseract-argv"), "") << "Tesseract was started";
    }

    // Allowed, another host's path is looked up and used like any other; devices stay refused.
    Server server({.args = {"--allow-network-paths"}});
    for (const auto& [path, in_share] : network) {
        DirectoryWatch watch(share.folder);
        EXPECT_EQ(extraction_error(json_body(path)), "OCR failed: image file not found: " + path);
        EXPECT_TRUE(watch.touched()) << path << " was not looked up: the watch shows nothing";
    }
    EXPECT_EQ(extraction_error(json_body("\\\\velk-host\\share\\page.png")), "success: stand-in text");
    for (const auto& [path, in_share] : devices) EXPECT_EQ(extraction_error(json_body(path)), refused(path));
    {
        DirectoryWatch watch(local.path());  // the same folder, named as a local path, is looked in
        const std::string path = folder + "\\Missing.png";
        EXPECT_EQ(extraction_error(json_body(path)), "OCR failed: image file not found: " + path);
        EXPECT_TRUE(watch.touched());
    }
    EXPECT_EQ(standins::decode_argv_records(read_file(server.state() / "tesseract-argv")).size(), 1u);
}

// A client that resets its connection before the server has accepted it fails that one accept
// (Windows: ERROR_NETNAME_DELETED; Wine: ERROR_UNEXP_NET_ERR); the server serves on, and logs the
// first such failure only.
TEST_F(WineTest, ClientsThatResetBeforeBeingAcceptedLeaveTheServerServing) {
    Server server;
    for (int i = 0; i < 20; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(8765);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        const linger reset{1, 0};  // close sends RST
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd);
    }
    for (int i = 0; i < 5; ++i) {
        auto r = exchange(request("GET", "/api/health"));
        ASSERT_TRUE(r) << "the server stopped serving";
        EXPECT_EQ(r->status, 200);
    }
    EXPECT_FALSE(server.wait_exit(0ms)) << "the server ended";
    const std::string log = server.log_text();
    ASSERT_FALSE(log.empty()) << "no client reset before it was accepted: the test shows nothing";
    EXPECT_TRUE(
        std::regex_match(log, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} http: Accept error: )"
                                         R"([^\n]+; accepting the next connection \(not logged again\)\n)")))
        << log;
}

// With the manifest's longPathAware, paths of 260 characters and more reach the file system whole
// (on Windows where the system allows long paths); Tesseract reads the image there.
TEST_F(WineTesseract, AThreeHundredCharacterPathIsRead) {
    fs::path relative;
    while (relative.string().size() < 300)
        relative /= std::string(40, 'd') + std::to_string(relative.string().size());
    fs::create_directories(server->dir() / relative);
    write_file(server->dir() / relative / "page.png", test_image());
    std::string relative_path = (relative / "page.png").string();
    std::replace(relative_path.begin(), relative_path.end(), '/', '\\');
    const std::string absolute = wine_path((server->dir() / relative / "page.png").string());
    for (const std::string& path : {relative_path, absolute}) {
        ASSERT_GE(path.size(), 300u);
        write_file(server->state() / "tesseract-stdin", "");
        EXPECT_EQ(extraction_error(json_body(path)), "success: stand-in text") << path.size();
        EXPECT_EQ(read_file(server->state() / "tesseract-stdin"), test_image()) << path.size();
    }
}

// The program carries its manifest (long paths, the UTF-8 code page, the supported systems) and
// its version information as resources; a release build carries no debug information, nor the
// compilers' version texts.
TEST_F(WineTest, ProgramCarriesItsManifestAndVersionAndNoDebugInformation) {
    std::string program;
    std::istringstream(std::getenv("VELK_BACKEND_COMMAND")) >> program >> program;  // after wine64
    const auto run = [](const std::string& command) {
        std::string output;
        FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr) return output;
        std::array<char, 4096> buffer;
        for (size_t got; (got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;)
            output.append(buffer.data(), got);
        ::pclose(pipe);
        return output;
    };
    const std::string headers = run("x86_64-w64-mingw32-objdump -p '" + program + "'");
    ASSERT_NE(headers.find("The .rsrc Resource Directory section"), std::string::npos) << "no resources";
    EXPECT_NE(headers.find("Entry: ID: 0x000018"), std::string::npos) << "no manifest (type 24)";
    EXPECT_NE(headers.find("Entry: ID: 0x000010"), std::string::npos) << "no version information (type 16)";

    // The resources as windres writes them back (quotes inside strings doubled).
    const std::string resources =
        run("x86_64-w64-mingw32-windres --input '" + program + "' --output-format rc --output /dev/stdout");
    for (
        const char* part : {
            R"(<longPathAware xmlns=""http://schemas.microsoft.com/SMI/2016/WindowsSettings"">true</longPathAware>)",
            R"(<activeCodePage xmlns=""http://schemas.microsoft.com/SMI/2019/WindowsSettings"">UTF-8</activeCodePage>)",
            R"(<supportedOS Id=""{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}""/>)",
            R"(<requestedExecutionLevel level=""asInvoker"" uiAccess=""false""/>)",
            R"(VALUE "FileVersion", "1.0.0")",
            R"(VALUE "ProductName", "velk-backend")",
            R"(VALUE "OriginalFilename", "velk-backend.exe")",
        }) {
        EXPECT_NE(resources.find(part), std::string::npos) << part;
    }

    const char* build_type = std::getenv("VELK_WINDOWS_BUILD_TYPE");
    if (build_type == nullptr || std::string(build_type) != "Release") return;
    const std::string sections = run("x86_64-w64-mingw32-objdump -h '" + program + "'");
    ASSERT_NE(sections.find(".text"), std::string::npos) << sections;
    EXPECT_EQ(sections.find(".debug"), std::string::npos) << sections;
    EXPECT_EQ(run("x86_64-w64-mingw32-objdump -t '" + program + "'").find("[  0]"), std::string::npos)
        << "the symbol table is still there";
    EXPECT_EQ(read_file(program).find("GCC: ("), std::string::npos) << "a compiler's version text is there";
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
        write_file(server.dir() / "page.png", test_image());
        write_file(server.state() / "tesseract-exit", "7");  // so that the message names the program
        EXPECT_EQ(extraction_error(R"({"imagePath":"page.png"})"),
                  "OCR failed: tesseract failed (using " + c.used + "): exit status 7");
        remove_installed();
    }
}

TEST_F(WineInstallFolders, AProgramThatCannotStartIsAFailureOfTheRun) {
    install(program_files_tesseract, "");  // a directory
    Server server(options());
    write_file(server.dir() / "page.png", test_image());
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
                        .starts_with("AI query failed: ollama serve was started but did not answer within "));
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

    // The first query waits for the service it launched, and is answered.
    EXPECT_EQ(query_error(R"({"prompt":"p","model":"llava:latest"})"),
              "success: echo: p\n\nText to analyze:\n");
    ASSERT_TRUE(port_open(11434)) << "the launched service never answered";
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
