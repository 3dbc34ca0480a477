// velk-ocr-worker against Debian's tesseract command line, both real: the same bytes of text for
// every test image, and the worker's behaviour at the edges (what is no image, broken frames, a
// kill, a memory cap).

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "child.hpp"
#include "ocr/tesseract_command.hpp"
#include "ocr/word_table.hpp"
#include "ocr/worker_protocol.hpp"
#include "tiled_page.hpp"

namespace {

namespace wp = ocr::worker_protocol;
using namespace std::chrono_literals;

const std::string worker_program = VELK_OCR_WORKER;
// A sanitized build's worker reserves terabytes of address space at start, and its allocator
// holds freed memory back: no address-space cap fits it, and its memory figures are the
// sanitizer's.
#ifdef VELK_NO_ADDRESS_SPACE_CAP
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
const std::vector<std::string> one_thread{"OMP_THREAD_LIMIT=1"};
constexpr std::uint64_t max_image_bytes = 64u << 20;

std::string fixture_path(const std::string& name) {
    return std::string(VELK_FIXTURES_DIR) + "/" + name;
}

std::string fixture(const std::string& name) {
    std::ifstream file(fixture_path(name), std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

// A started worker that has said its hello.
struct Worker {
    test_child::Child child;
    wp::Hello hello;
};

std::optional<std::string> read_frame(const test_child::Child& child, std::chrono::milliseconds within) {
    const std::optional<std::string> head = child.read(wp::head_size, within);
    if (!head) return std::nullopt;
    Result<std::uint32_t> length = wp::payload_length(*head, wp::max_reply_payload);
    if (!length.ok()) return std::nullopt;
    return child.read(length.value(), within);
}

std::optional<Worker> start_worker(const std::string& languages, std::uint64_t address_space = 0,
                                   std::uint64_t max_bytes = max_image_bytes) {
    std::optional<test_child::Child> child =
        test_child::start(worker_program, {languages, std::to_string(max_bytes)}, one_thread, address_space);
    if (!child) return std::nullopt;
    const std::optional<std::string> payload = read_frame(*child, 30s);
    if (!payload) return std::nullopt;
    Result<wp::Hello> hello = wp::read_hello(*payload);
    if (!hello.ok()) return std::nullopt;
    return Worker{std::move(*child), hello.value()};
}

// The worker's reply to `image`, after its word that it has taken it, or an error when either does
// not come.
Result<wp::Reply> ask(const test_child::Child& child, const std::string& image, int psm = ocr::default_psm,
                      std::chrono::milliseconds within = 60s) {
    if (!child.write(wp::image_frame(psm, image))) return Error{"the worker stopped reading"};
    const std::optional<std::string> taken = read_frame(child, within);
    if (!taken) return Error{"not taken"};
    if (Status said = wp::read_taken(*taken); !said.ok()) return said.error();
    const std::optional<std::string> payload = read_frame(child, within);
    if (!payload) return Error{"no reply"};
    return wp::read_reply(*payload);
}

// The command line's outcome: its exit status and standard output.
struct Outcome {
    bool ok = false;
    std::string text;
    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    return out << (o.ok ? "text " : "error ") << ::testing::PrintToString(o.text);
}

// `tesseract` on a file by its path, or on bytes from its standard input (`path` empty).
Outcome command_line(const std::string& path, const std::string& bytes, const std::string& language,
                     int psm) {
    const std::optional<test_child::Run> run =
        test_child::run("tesseract", ocr::tesseract_arguments(path.empty() ? "stdin" : path, language, psm),
                        one_thread, path.empty() ? bytes : std::string(), 120s);
    if (!run) return {false, "<did not end>"};
    return {run->status == 0, run->status == 0 ? run->output : "exit " + std::to_string(run->status)};
}

Outcome worker_outcome(const Result<wp::Reply>& reply) {
    if (!reply.ok()) return {false, "<" + reply.error().message + ">"};
    return {reply.value().ok, reply.value().text};
}

// The address space a process has mapped (its VmSize), in bytes.
std::uint64_t address_space_of(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
    return 0;
}

// The CPU time `pid` has used so far (user and system), from /proc.
std::chrono::milliseconds cpu_time_of(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    if (line.empty()) return {};
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    long long user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) user = std::stoll(field);
        if (i == 15) system = std::stoll(field);
    }
    return std::chrono::milliseconds((user + system) * 1000 / ::sysconf(_SC_CLK_TCK));
}

// The soft limit of `pid`'s CPU time, as /proc/PID/limits shows it: "unlimited" or seconds.
std::string cpu_limit_of(pid_t pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(limits, line);) {
        if (!line.starts_with("Max cpu time")) continue;
        std::istringstream fields(line.substr(12));
        std::string soft;
        fields >> soft;
        return soft;
    }
    return {};
}

// A page of 720 lines of "Hello <OCR> & world" that takes Tesseract seconds of CPU time.
const std::string& long_page() {
    static const std::string page = e2e::tiled_page(fixture("hello.pgm"), 6, 120);
    return page;
}

bool have_program(const std::string& name) {
    return test_child::find_program(name).find('/') != std::string::npos;
}

bool have_language(const std::string& language) {
    const std::optional<test_child::Run> run = test_child::run("tesseract", {"--list-langs"}, {}, {}, 30s);
    return run && ("\n" + run->output).find("\n" + language + "\n") != std::string::npos;
}

struct OcrWorker : ::testing::Test {
    static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }
    void SetUp() override {
        if (!have_program("tesseract")) GTEST_SKIP() << "no tesseract command line to compare with";
    }
};

// Every test image, by one warm worker per language that reads the whole set forward and then
// backward, against the command line reading each from its path and from its standard input.
TEST_F(OcrWorker, SameTextAsTheCommandLineByteForByte) {
    struct Case {
        std::string file;
        std::string language = "eng";
        int psm = ocr::default_psm;
    };
    std::vector<Case> cases;
    for (const char* file :
         {"hello.png", "hello-small.png", "hello-alpha.png", "blank.png", "german.png", "hello.jpg",
          "hello.tif", "hello-2pages.tif", "hello.bmp", "hello.pgm", "hello.gif", "hello.webp", "hello.jp2"})
        cases.push_back({file});
    // The page segmentation modes a request may choose, through the same warm worker.
    for (int psm : {1, 3, 4, 7, 11, 12, 13}) cases.push_back({"hello.png", "eng", psm});
    cases.push_back({"hello-2pages.tif", "eng", 3});
    if (have_language("deu")) {
        cases.push_back({"german.png", "deu"});
        cases.push_back({"german.png", "deu", 11});
        cases.push_back({"hello-2pages.tif", "deu"});
        cases.push_back({"german.png", "eng+deu"});
    } else {
        ADD_FAILURE() << "German language data missing (Debian tesseract-ocr-deu, scripts/setup.sh --test)";
    }

    std::map<std::string, std::vector<Case>> by_language;
    for (const Case& c : cases) by_language[c.language].push_back(c);
    int compared = 0;
    for (const auto& [language, set] : by_language) {
        std::vector<Outcome> expected;
        for (const Case& c : set) {
            const Outcome by_path = command_line(fixture_path(c.file), {}, language, c.psm);
            const Outcome by_bytes = command_line({}, fixture(c.file), language, c.psm);
            EXPECT_EQ(by_path, by_bytes) << c.file << " psm " << c.psm << ": the command line itself differs";
            EXPECT_TRUE(by_path.ok) << c.file;
            expected.push_back(by_path);
        }
        std::optional<Worker> worker = start_worker(language);
        ASSERT_TRUE(worker) << language;
        std::vector<std::size_t> order(set.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        for (int pass = 0; pass < 2; ++pass) {
            for (std::size_t i : order) {
                const Outcome got = worker_outcome(ask(worker->child, fixture(set[i].file), set[i].psm));
                EXPECT_EQ(got, expected[i])
                    << set[i].file << " " << language << " psm " << set[i].psm << " pass " << pass;
                ++compared;
            }
            std::reverse(order.begin(), order.end());
        }
    }
    // The texts that matter were there to compare: a form feed between two pages, empty text.
    EXPECT_EQ(command_line(fixture_path("hello-2pages.tif"), {}, "eng", 6).text,
              "Hello <OCR> & world\n\x0cSecond page here\n");
    EXPECT_EQ(command_line(fixture_path("blank.png"), {}, "eng", 6), (Outcome{true, ""}));
    std::cout << "compared " << compared << " replies\n";
}

// With words asked for, the worker's text is the command line's text alone and its word table the
// command line's table alone ("-c tessedit_create_tsv=1" without the text), byte for byte, from
// one recognition; and one run of the command line writing both splits into the same two.
TEST_F(OcrWorker, SameWordTableAsTheCommandLineByteForByte) {
    std::vector<std::pair<std::string, int>> cases;
    for (const char* file : {"hello.png", "hello-alpha.png", "blank.png", "hello.jpg", "hello-2pages.tif",
                             "hello.gif", "hello.jp2", "german.png"})
        cases.push_back({file, ocr::default_psm});
    for (int psm : {1, 3, 11}) cases.push_back({"hello.png", psm});
    cases.push_back({"hello-2pages.tif", 3});
    std::optional<Worker> worker = start_worker("eng");
    ASSERT_TRUE(worker);
    for (const auto& [file, psm] : cases) {
        const std::string bytes = fixture(file);
        std::vector<std::string> table_args = ocr::tesseract_arguments("stdin", "eng", psm);
        std::replace(table_args.begin(), table_args.end(), std::string("tessedit_create_tsv=0"),
                     std::string("tessedit_create_tsv=1"));
        const std::optional<test_child::Run> text = test_child::run(
            "tesseract", ocr::tesseract_arguments("stdin", "eng", psm), one_thread, bytes, 120s);
        const std::optional<test_child::Run> table =
            test_child::run("tesseract", table_args, one_thread, bytes, 120s);
        const std::optional<test_child::Run> both = test_child::run(
            "tesseract", ocr::tesseract_arguments("stdin", "eng", psm, true), one_thread, bytes, 120s);
        ASSERT_TRUE(text && table && both && text->status == 0 && table->status == 0 && both->status == 0)
            << file;
        ASSERT_TRUE(table->output.starts_with(std::string(ocr::word_table_heading) + "\n")) << file;
        Result<ocr::TextAndTable> split = ocr::split_text_and_table(both->output);
        ASSERT_TRUE(split.ok()) << file << ": " << split.error().message;
        EXPECT_EQ(split.value().text, text->output) << file << " psm " << psm;
        EXPECT_EQ(split.value().table, table->output) << file << " psm " << psm;

        ASSERT_TRUE(worker->child.write(wp::image_frame(psm, bytes, 0, wp::flag_words)));
        const std::optional<std::string> taken = read_frame(worker->child, 60s);
        ASSERT_TRUE(taken && wp::read_taken(*taken).ok()) << file;
        const std::optional<std::string> payload = read_frame(worker->child, 60s);
        ASSERT_TRUE(payload) << file;
        Result<wp::Reply> reply = wp::read_reply(*payload);
        ASSERT_TRUE(reply.ok() && reply.value().ok) << file;
        EXPECT_EQ(reply.value().text, text->output) << file << " psm " << psm;
        EXPECT_EQ(reply.value().table, std::optional<std::string>(table->output)) << file << " psm " << psm;
        // The same worker then reads without words as before: a plain text reply.
        Result<wp::Reply> plain = ask(worker->child, bytes, psm);
        ASSERT_TRUE(plain.ok()) << file;
        EXPECT_EQ(plain.value().text, text->output) << file;
        EXPECT_FALSE(plain.value().table) << file;
    }
}

// An unknown flag, alone or beside known ones, is a frame the worker cannot take.
TEST_F(OcrWorker, RefusesFlagsItCannotDo) {
    for (const std::uint8_t flags : {std::uint8_t{0x80}, std::uint8_t(wp::flag_enhance | 0x04)}) {
        std::optional<Worker> worker = start_worker("eng");
        ASSERT_TRUE(worker);
        ASSERT_TRUE(worker->child.write(wp::image_frame(6, fixture("hello-small.png"), 0, flags)));
        worker->child.close_input();
        const std::optional<std::string> taken = read_frame(worker->child, 30s);
        EXPECT_TRUE(taken && wp::read_taken(*taken).ok());
        const std::optional<int> status = worker->child.wait(10s);
        ASSERT_TRUE(status) << "the worker did not end";
        EXPECT_TRUE(WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), 2);
        EXPECT_NE(worker->child.error_text().find("image frame flags not supported"), std::string::npos)
            << worker->child.error_text();
    }
}

// The worker says which library and data it reads with, for the service's check against the
// command line.
TEST_F(OcrWorker, HelloTellsVersionAndDataFolder) {
    std::optional<Worker> worker = start_worker("eng");
    ASSERT_TRUE(worker);
    const std::optional<test_child::Run> version = test_child::run("tesseract", {"--version"}, {}, {}, 30s);
    const std::optional<test_child::Run> list = test_child::run("tesseract", {"--list-langs"}, {}, {}, 30s);
    ASSERT_TRUE(version && list);
    EXPECT_EQ("tesseract " + worker->hello.version, version->output.substr(0, version->output.find('\n')));
    EXPECT_NE(list->output.find("\"" + worker->hello.data_path + "\""), std::string::npos) << list->output;
    EXPECT_EQ(worker->hello.languages, "eng");
    EXPECT_GT(worker->hello.memory.resident_bytes, 1u << 20);
    EXPECT_GE(worker->hello.memory.peak_bytes, worker->hello.memory.resident_bytes);
}

// Tesseract reads a file of no image format as a list of image paths to open. The worker refuses
// it, and anything shorter than a format can be told by, and goes on.
TEST_F(OcrWorker, RefusesWhatIsNoImage) {
    const std::string list = fixture_path("hello.png") + "\n";
    // What the command line makes of such a file: it opens the image the list names.
    EXPECT_EQ(command_line({}, list, "eng", 6), (Outcome{true, "Hello <OCR> & world\n"}));

    std::optional<Worker> worker = start_worker("eng");
    ASSERT_TRUE(worker);
    for (const std::string& bytes :
         {list, fixture("README.md"), std::string("\x89PNG\r\n\x1a\n", 8), std::string()}) {
        EXPECT_EQ(worker_outcome(ask(worker->child, bytes)), (Outcome{false, "image format not recognised"}))
            << bytes.substr(0, 20);
    }
    EXPECT_EQ(worker_outcome(ask(worker->child, fixture("hello.png"))),
              (Outcome{true, "Hello <OCR> & world\n"}));
}

// Broken images end as they end on the command line (an error, or no text), and the same worker
// then reads a whole image as before.
TEST_F(OcrWorker, BrokenImagesAsTheCommandLine) {
    const std::string png = fixture("hello.png");
    const std::string tif = fixture("hello-2pages.tif");
    const std::pair<const char*, std::string> cases[] = {
        {"PNG cut in half", png.substr(0, png.size() / 2)},
        {"PNG signature and nothing else", png.substr(0, 16)},
        {"JPEG signature and garbage", std::string("\xff\xd8\xff\xe0", 4) + std::string(60, 'x')},
        {"TIFF header and nothing else", tif.substr(0, 16)},
        {"TIFF cut after its first page", tif.substr(0, tif.size() * 3 / 4)},
        {"GIF header and nothing else", fixture("hello.gif").substr(0, 20)},
        {"WebP cut short", fixture("hello.webp").substr(0, 40)},
    };
    std::optional<Worker> worker = start_worker("eng");
    ASSERT_TRUE(worker);
    for (const auto& [name, bytes] : cases) {
        const Outcome expected = command_line({}, bytes, "eng", 6);
        const Outcome got = worker_outcome(ask(worker->child, bytes));
        EXPECT_EQ(got.ok, expected.ok) << name << ": " << got << " / command line " << expected;
        if (expected.ok) {
            EXPECT_EQ(got.text, expected.text) << name;
        }
        EXPECT_EQ(worker_outcome(ask(worker->child, png)), (Outcome{true, "Hello <OCR> & world\n"})) << name;
    }
}

TEST_F(OcrWorker, RefusesAModeARequestMayNotChoose) {
    std::optional<Worker> worker = start_worker("eng");
    ASSERT_TRUE(worker);
    for (int psm : {0, 2, 14, 255}) {
        EXPECT_EQ(worker_outcome(ask(worker->child, fixture("hello.png"), psm)),
                  (Outcome{false, "invalid psm: " + std::to_string(psm)}));
    }
    EXPECT_EQ(worker_outcome(ask(worker->child, fixture("hello.png"), 7)),
              (Outcome{true, "Hello <OCR> & world\n"}));
}

// What the worker cannot take ends it at once with a line on standard error: never a wait, never
// an allocation of what a length merely announces.
TEST_F(OcrWorker, FramesItCannotTakeEndIt) {
    const auto head = [](std::uint32_t length) {
        std::string bytes;
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
        return bytes;
    };
    const struct {
        const char* name;
        std::string input;
        int status;
        std::string error;
    } cases[] = {
        {"input ends between frames", "", 0, ""},
        {"input ends after a whole frame", wp::image_frame(6, fixture("hello-small.png")), 0, ""},
        {"input ends inside a head", "\x10\x00", 2, "velk-ocr-worker: input ended inside a frame head\n"},
        {"input ends inside a payload", head(100) + std::string("I\x06\0\0\0\0", 6) + "abc", 2,
         "velk-ocr-worker: input ended inside a frame\n"},
        {"a length above the bound", "\xff\xff\xff\xff", 2,
         "velk-ocr-worker: frame of 4294967295 bytes (at most 67108871)\n"},
        {"an empty frame", std::string(4, '\0'), 2, "velk-ocr-worker: empty frame\n"},
        {"a frame of another kind", head(3) + "T\x06x", 2, "velk-ocr-worker: not an image frame\n"},
    };
    for (const auto& c : cases) {
        std::optional<Worker> worker = start_worker("eng");
        ASSERT_TRUE(worker);
        ASSERT_TRUE(worker->child.write(c.input));
        worker->child.close_input();
        // A whole frame is taken and answered before the end.
        if (c.status == 0 && !c.input.empty()) {
            const std::optional<std::string> taken = read_frame(worker->child, 30s);
            EXPECT_TRUE(taken && wp::read_taken(*taken).ok()) << c.name;
            EXPECT_TRUE(read_frame(worker->child, 30s)) << c.name;
        }
        const std::optional<int> status = worker->child.wait(10s);
        ASSERT_TRUE(status) << c.name << ": the worker did not end";
        EXPECT_TRUE(WIFEXITED(*status)) << c.name;
        EXPECT_EQ(WEXITSTATUS(*status), c.status) << c.name;
        EXPECT_EQ(worker->child.error_text(), c.error) << c.name;
    }
}

// A length within a large bound, announced by a frame that ends early: the payload is filled a
// piece at a time, so a worker capped far below the length ends as for any frame cut short.
TEST_F(OcrWorker, AnnouncedLengthIsNotAllocatedAhead) {
    if (sanitized) GTEST_SKIP() << "no address-space cap in a sanitized build";
    std::string head;
    for (int i = 0; i < 4; ++i) head.push_back(static_cast<char>(((3u << 30) >> (8 * i)) & 0xFF));
    std::optional<Worker> worker = start_worker("eng", 0, 3u << 30);
    ASSERT_TRUE(worker);
    const std::uint64_t address_space = address_space_of(worker->child.pid);
    worker = start_worker("eng", address_space + (256u << 20), 3u << 30);
    ASSERT_TRUE(worker);
    ASSERT_TRUE(worker->child.write(head + std::string("I\x06\0\0\0\0", 6) + fixture("hello.png")));
    worker->child.close_input();
    const std::optional<int> status = worker->child.wait(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2);
    EXPECT_EQ(worker->child.error_text(), "velk-ocr-worker: input ended inside a frame\n");
}

TEST_F(OcrWorker, ArgumentsItCannotTake) {
    const struct {
        std::vector<std::string> args;
        int status;
        std::string error;
    } cases[] = {
        {{}, 2, "velk-ocr-worker: usage: velk-ocr-worker LANGUAGES MAX_IMAGE_BYTES\n"},
        {{"eng"}, 2, "velk-ocr-worker: usage: velk-ocr-worker LANGUAGES MAX_IMAGE_BYTES\n"},
        {{"../eng", "100"}, 2, "velk-ocr-worker: usage: velk-ocr-worker LANGUAGES MAX_IMAGE_BYTES\n"},
        {{"eng++deu", "100"}, 2, "velk-ocr-worker: usage: velk-ocr-worker LANGUAGES MAX_IMAGE_BYTES\n"},
        {{"eng", "-1"}, 2, "velk-ocr-worker: usage: velk-ocr-worker LANGUAGES MAX_IMAGE_BYTES\n"},
        {{"eng", "64M"}, 2, "velk-ocr-worker: usage: velk-ocr-worker LANGUAGES MAX_IMAGE_BYTES\n"},
    };
    for (const auto& c : cases) {
        std::optional<test_child::Child> child = test_child::start(worker_program, c.args, one_thread);
        ASSERT_TRUE(child);
        const std::optional<int> status = child->wait(10s);
        ASSERT_TRUE(status);
        EXPECT_EQ(WEXITSTATUS(*status), c.status);
        EXPECT_EQ(child->error_text(), c.error);
    }

    // Languages it has no data for: its first frame says so, and it ends.
    std::optional<test_child::Child> child = test_child::start(worker_program, {"xyz", "100"}, one_thread);
    ASSERT_TRUE(child);
    const std::optional<std::string> payload = read_frame(*child, 30s);
    ASSERT_TRUE(payload);
    Result<wp::Hello> hello = wp::read_hello(*payload);
    ASSERT_FALSE(hello.ok());
    EXPECT_EQ(hello.error().message, "cannot load the languages xyz");
    const std::optional<int> status = child->wait(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(WEXITSTATUS(*status), 1);
}

// The peak resident size is the image's own: a large image shows a large peak, and the next small
// one a small peak again.
TEST_F(OcrWorker, PeakMemoryIsEachImagesOwn) {
    if (sanitized) GTEST_SKIP() << "the sanitizer's allocator keeps freed memory";
    std::optional<Worker> worker = start_worker("eng");
    ASSERT_TRUE(worker);
    Result<wp::Reply> small = ask(worker->child, fixture("hello-small.png"));
    Result<wp::Reply> large = ask(worker->child, fixture("bomb-14000.png"));
    Result<wp::Reply> small_again = ask(worker->child, fixture("hello-small.png"));
    ASSERT_TRUE(small.ok() && large.ok() && small_again.ok());
    ASSERT_TRUE(large.value().ok) << large.value().text;
    EXPECT_GT(large.value().memory.peak_bytes, small.value().memory.peak_bytes + (40u << 20));
    EXPECT_LT(small_again.value().memory.peak_bytes, large.value().memory.peak_bytes - (40u << 20));
    for (const auto* reply : {&small, &large, &small_again})
        EXPECT_LE(reply->value().memory.resident_bytes, reply->value().memory.peak_bytes);
}

// A worker killed in the middle of an image (its process group, as the service kills it) is gone
// at once with nothing left behind, and a new one answers as before.
TEST_F(OcrWorker, KilledMidImageLeavesNothing) {
    std::optional<Worker> worker = start_worker("eng");
    ASSERT_TRUE(worker);
    ASSERT_TRUE(worker->child.write(wp::image_frame(6, fixture("bomb-14000.png"))));
    std::this_thread::sleep_for(300ms);
    const pid_t group = worker->child.pid;
    ASSERT_EQ(::kill(-group, SIGKILL), 0);
    const std::optional<int> status = worker->child.wait(5s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
    EXPECT_EQ(::kill(-group, 0), -1) << "a process of the worker's group is left";
    EXPECT_EQ(errno, ESRCH);

    std::optional<Worker> next = start_worker("eng");
    ASSERT_TRUE(next);
    EXPECT_EQ(worker_outcome(ask(next->child, fixture("hello.png"))),
              (Outcome{true, "Hello <OCR> & world\n"}));
}

// Under an address-space cap set before it runs, a worker given an image that needs more than the
// cap fails (it answers an error, or ends) instead of growing past it.
TEST_F(OcrWorker, MemoryCapHolds) {
    if (sanitized) GTEST_SKIP() << "no address-space cap in a sanitized build";
    // The worker's own size once its languages are loaded, measured on an uncapped one.
    std::optional<Worker> probe = start_worker("eng");
    ASSERT_TRUE(probe);
    const std::uint64_t address_space = address_space_of(probe->child.pid);
    ASSERT_GT(address_space, 0u);

    const std::uint64_t cap = address_space + (48u << 20);
    std::optional<Worker> worker = start_worker("eng", cap);
    ASSERT_TRUE(worker) << "the worker does not start under a cap of " << cap;
    // Uncapped, this image takes about 80 MB more than the worker's own size.
    const Result<wp::Reply> reply = ask(worker->child, fixture("bomb-14000.png"));
    if (reply.ok()) {
        EXPECT_FALSE(reply.value().ok) << "read within the cap: " << reply.value().text;
        EXPECT_LT(reply.value().memory.peak_bytes, cap);
    } else {
        const std::optional<int> status = worker->child.wait(10s);
        ASSERT_TRUE(status) << reply.error().message;
        EXPECT_FALSE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    }
}

// The worker says it has taken an image as soon as the frame's head has arrived, before it has
// the image's bytes: a worker that does not say so at once is not running.
TEST_F(OcrWorker, SaysAnImageIsTakenAsSoonAsItsHeadArrives) {
    std::optional<Worker> worker = start_worker("eng");
    ASSERT_TRUE(worker);
    const std::string png = fixture("hello.png");
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(worker->child.write(wp::image_frame_head(ocr::default_psm, png.size(), 60000)));
        const std::optional<std::string> taken = read_frame(worker->child, 10s);
        ASSERT_TRUE(taken) << "no word before the image's bytes";
        EXPECT_TRUE(wp::read_taken(*taken).ok());
        ASSERT_TRUE(worker->child.write(png));
        const std::optional<std::string> payload = read_frame(worker->child, 60s);
        ASSERT_TRUE(payload);
        EXPECT_EQ(worker_outcome(wp::read_reply(*payload)), (Outcome{true, "Hello <OCR> & world\n"}));
    }
}

// Waits until the worker `pid` has used `cpu` of CPU time on the image it reads, well into the
// recognition of the long page; false when it ended first.
bool busy_for(pid_t pid, std::chrono::milliseconds cpu) {
    const auto deadline = test_child::Clock::now() + 120s;
    while (cpu_time_of(pid) < cpu) {
        if (test_child::Clock::now() > deadline || ::kill(pid, 0) != 0) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// A worker whose input is closed (its service has gone) in the middle of a long recognition gives
// it up and ends, instead of reading the rest of the page (about ten seconds of CPU time more).
TEST_F(OcrWorker, ClosedInputEndsARecognitionUnderWay) {
    std::optional<Worker> worker = start_worker("eng");
    ASSERT_TRUE(worker);
    ASSERT_FALSE(long_page().empty());
    const std::chrono::milliseconds idle = cpu_time_of(worker->child.pid);
    ASSERT_TRUE(worker->child.write(wp::image_frame(ocr::default_psm, long_page())));  // no time bound
    ASSERT_TRUE(busy_for(worker->child.pid, idle + 1500ms)) << "the worker ended";
    worker->child.close_input();
    const std::optional<int> status = worker->child.wait(8s);
    ASSERT_TRUE(status) << "still reading 8 s after its input was closed";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

// The time an image has bounds the worker by itself: the recognition gives up a second after it,
// and the worker's CPU time is capped at it (and a little more) while it reads.
TEST_F(OcrWorker, AnImagesTimeBoundsTheWorkerByItself) {
    // A sanitized worker decodes the page several times slower, and its CPU-time cap (the image's
    // time and a second) ends it before the recognition that the time gives up has begun.
    if (sanitized) GTEST_SKIP() << "a sanitized worker's decoding alone outlasts a short time";
    std::optional<Worker> worker = start_worker("eng");
    ASSERT_TRUE(worker);
    EXPECT_EQ(cpu_limit_of(worker->child.pid), "unlimited");
    ASSERT_TRUE(worker->child.write(wp::image_frame(ocr::default_psm, long_page(), 500)));
    const std::optional<std::string> taken = read_frame(worker->child, 10s);
    ASSERT_TRUE(taken);
    // (The whole page takes about ten seconds of CPU time; a busy machine may make that a minute.)
    const std::optional<std::string> payload = read_frame(worker->child, 30s);
    ASSERT_TRUE(payload);
    const Result<wp::Reply> reply = wp::read_reply(*payload);
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(worker_outcome(reply), (Outcome{false, "recognition failed"}));
    // The cap stays until the next image: a few seconds above what the worker had used.
    const std::string cap = cpu_limit_of(worker->child.pid);
    ASSERT_FALSE(cap.empty() || cap == "unlimited") << cap;
    EXPECT_LE(std::stoll(cap) * 1000, (cpu_time_of(worker->child.pid) + 4s).count()) << cap;
    // The next image has its own bound, and reads as ever.
    EXPECT_EQ(worker_outcome(ask(worker->child, fixture("hello.png"))),
              (Outcome{true, "Hello <OCR> & world\n"}));
}

}  // namespace
