/*
 * Follows an image and a language request up to the point where Tesseract would be started. The
 * image side checks format, size and error texts on real files and on bytes in memory; the
 * language side checks parsing of the installed list and validation, comparison and deduplication
 * of names. Two further groups cover where the program is looked for and which error wins when
 * several things are wrong. Tests that touch the disk work under the temporary directory, with the
 * process id in their names so that parallel runs do not collide.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "client_text.hpp"
#include "ocr/tesseract_info.hpp"
#include "ocr/tesseract_location.hpp"
#include "ocr/text_extractor.hpp"
#include "private_folders.hpp"

namespace {

namespace fs = std::filesystem;

// Runs one extraction to its end on the calling thread, with the image given as a path. The result
// is filled in by the coroutine, so it may be read only after ioc.run() has returned.
Result<ocr::ExtractedText> run(std::string tesseract, std::string image) {
    // (In this order: the I/O context drops the tasks it still holds before what they use goes.)
    TaskScope tasks;
    MemoryBudget memory(std::uint64_t{1} << 30);
    ocr::OcrRunner runner(OcrSettings{.jobs = 1}, memory, tasks);
    boost::asio::io_context ioc;
    std::optional<Result<ocr::ExtractedText>> result;
    // The closure needs a name: the coroutine reaches its captures through it, and a temporary
    // would be destroyed before ioc.run() resumes the coroutine.
    auto task = [&]() -> boost::asio::awaitable<void> {
        ocr::ImageInput input{std::move(image), std::nullopt};
        result = co_await ocr::extract_with(runner, std::move(tesseract), std::move(input));
    };
    boost::asio::co_spawn(ioc, task(), boost::asio::detached);
    ioc.run();
    return std::move(*result);
}

// PATH set to an empty directory for the life of the object.
class EmptyPath {
public:
    // The old value is copied before setenv replaces it, as the pointer getenv returns need not
    // stay valid after that.
    EmptyPath() {
        if (const char* p = std::getenv("PATH")) saved_ = p;
        dir_ = fs::temp_directory_path() / ("velk-empty-path-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        ::setenv("PATH", dir_.c_str(), 1);
    }
    // PATH is put back before the directory is removed, so it does not name a folder that is gone.
    ~EmptyPath() {
        ::setenv("PATH", saved_.c_str(), 1);
        fs::remove_all(dir_);
    }
    const fs::path& dir() const { return dir_; }

private:
    std::string saved_;
    fs::path dir_;
};

// Binary mode keeps the image bytes as they are on disk. A file that cannot be opened gives an
// empty string, not an error.
std::string fixture(const std::string& name) {
    std::ifstream file(std::string(VELK_FIXTURES_DIR) + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// What reaches an OCR engine: an image read once, of a format Tesseract reads (anything else it
// would read as a list of image paths to open) and within the size and pixel limits; the paths a
// client sent come back in the errors cut to 256 bytes.
TEST(TextExtractor, OnlyCheckedImagesReachAnEngine) {
    const fs::path folder = fs::temp_directory_path() / ("velk-images-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const std::string png = fixture("hello.png");
    // Plain text naming an image in the same folder: exactly the kind of input Tesseract would
    // follow as a list of paths.
    const std::string list = (folder / "hello.png").string() + "\n";
    // 244 bytes stay within the usual 255-byte limit for a file name, while the folder in front
    // takes the whole path past 256.
    const std::string long_name = std::string(240, 'n') + ".png";
    for (const auto& [name, bytes] : {std::pair<std::string, std::string>{"hello.png", png},
                                      {"list.txt", list},
                                      {"bomb.png", fixture("bomb-14000.png")},
                                      {"empty.png", ""},
                                      {long_name, list}})
        std::ofstream(folder / name, std::ios::binary) << bytes;
    const auto path = [&folder](const std::string& name) { return (folder / name).string(); };
    const std::string cut = quotable(path(long_name));
    // 256 bytes kept plus the three dots make 259. Were the path not long enough to be cut, the
    // case using it below would prove nothing about cutting.
    ASSERT_TRUE(cut.ends_with("...") && cut.size() == 259) << cut;
    // The loop adds 3 x 101 = 303 bytes, which passes the 256-byte cut without any single name
    // being over the file name limit.
    std::string deep_missing = path("missing");
    for (int i = 0; i < 3; ++i) deep_missing += "/" + std::string(100, 'x');

    // An image is either a path with no bytes, or an empty path with bytes. The default limit is
    // 67,108,864 pixels, well below the 196,000,000 of the 14000x14000 image.
    struct Case {
        ocr::ImageInput image;
        std::string error;  // empty: the bytes are given on
        std::uint64_t max_pixels = std::uint64_t{64} << 20;
    };
    // With a path, an unrecognised format is reported by that path; with bytes alone, the message
    // lists the accepted formats instead. The pixel limit is inclusive: 520 x 80 = 41,600 passes
    // at 41,600 and fails at 41,599. Twenty bytes of a PNG hold the signature and the width but
    // end before the height, so the format is recognised and the header is not readable.
    const Case cases[] = {
        {{path("hello.png"), {}}, ""},
        {{{}, png}, ""},
        {{path("list.txt"), {}}, "image format not recognised: " + path("list.txt")},
        {{{}, list}, "image format not recognised (PNG, JPEG, TIFF, BMP, PNM, GIF, WebP or JPEG 2000)"},
        {{path("empty.png"), {}}, "image format not recognised: " + path("empty.png")},
        {{path(long_name), {}}, "image format not recognised: " + cut},
        {{deep_missing, {}}, "image file not found: " + deep_missing.substr(0, 256) + "..."},
        {{folder.string(), {}}, "not a regular file: " + folder.string()},
        {{path("bomb.png"), {}}, "image too large: 14000x14000 pixels"},
        {{{}, fixture("bomb-14000.png")}, "image too large: 14000x14000 pixels"},
        {{path("hello.png"), {}}, "image too large: 520x80 pixels", 520 * 80 - 1},
        {{path("hello.png"), {}}, "", 520 * 80},
        {{{}, png.substr(0, 20)}, "image header not readable"},
    };
    for (const Case& c : cases) {
        OcrSettings limits;
        limits.max_image_pixels = c.max_pixels;
        Result<std::string> bytes = ocr::checked_image_bytes(c.image, limits);
        // The ASSERTs leave the test before value() is asked of a failure, or error() of a
        // success.
        if (c.error.empty()) {
            ASSERT_TRUE(bytes.ok()) << bytes.error().message;
            EXPECT_EQ(bytes.value(), png);
        } else {
            ASSERT_FALSE(bytes.ok()) << c.image.path.substr(0, 100);
            EXPECT_EQ(bytes.error().message, c.error);
        }
    }
    fs::remove_all(folder);
}

TEST(TextExtractor, ImageFormatsGoByTheSignaturesTesseractReads) {
    // Sixteen NULs bring the short heads past the minimum length, so that the signature alone
    // decides. They also supply the NUL that follows "II*" in a TIFF file.
    const auto padded = [](std::string head) { return head + std::string(16, '\0'); };
    struct Case {
        std::string bytes;
        std::string_view format;  // empty: not given to Tesseract
    };
    // Heads with NULs inside are built with an explicit length, since a plain literal would end at
    // the first one. The two RIFF cases share their first eight bytes, so only the tag at offset 8
    // tells WebP from WAVE. "MM" followed by NULs still counts as TIFF, which shows that these two
    // letters are enough.
    const Case cases[] = {
        {padded("\x89PNG\r\n\x1a\n"), "PNG"},
        {padded("\xff\xd8\xff\xe0"), "JPEG"},
        {padded("II*"), "TIFF"},
        {padded("MM"), "TIFF"},
        {padded("BM"), "BMP"},
        {padded("P1"), "PNM"},
        {padded("P4"), "PNM"},
        {padded("P6\n520 80"), "PNM"},
        {padded("P7"), "PNM"},
        {padded("GIF87a"), "GIF"},
        {padded("GIF89a"), "GIF"},
        {std::string("RIFF\x10\0\0\0WEBPVP8L", 16), "WebP"},
        {padded("\xff\x4f\xff\x51"), "JPEG 2000"},
        {padded(std::string("\0\0\0\x0cjP  \r\n\x87\n", 12)), "JPEG 2000"},
        // What Tesseract would read as a list of file names, or cannot read.
        {padded("/etc/passwd\n"), ""},
        {padded("hello.png\n"), ""},
        {padded("P8"), ""},
        {padded("P"), ""},
        {padded("GIF88a"), ""},
        {std::string("RIFF\x10\0\0\0WAVEfmt ", 16), ""},
        {padded("%PDF-1.7"), ""},
        {padded("%!PS-Adobe"), ""},
        {padded("spix"), ""},
        {"\x89PNG\r\n\x1a\n", ""},  // shorter than any image
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ocr::image_format(c.bytes), c.format) << c.bytes;
}

TEST(TesseractInfo, ReadsTheLanguageListAfterItsHeader) {
    EXPECT_EQ(ocr::parse_language_list(
                  "List of available languages in \"/usr/share/tesseract-ocr/5/tessdata/\" (2):\n"
                  "eng\nosd\n"),
              (std::vector<std::string>{"eng", "osd"}));
    // Carriage returns and blanks around a name are dropped, the empty line yields no entry, and
    // the last name counts without a line end.
    EXPECT_EQ(
        ocr::parse_language_list("List of available languages (3):\r\nchi_sim\r\n\r\n deu \r\nscript/Latin"),
        (std::vector<std::string>{"chi_sim", "deu", "script/Latin"}));
    EXPECT_EQ(ocr::parse_language_list("eng\nfra\n"), (std::vector<std::string>{"eng", "fra"}));  // no header
    // A header with nothing after it gives an empty list; the header must not come back as a
    // language.
    EXPECT_EQ(ocr::parse_language_list("List of available languages in \"x\" (0):\n"),
              std::vector<std::string>{});
    EXPECT_EQ(ocr::parse_language_list(""), std::vector<std::string>{});
}

TEST(TesseractInfo, LanguageRequestsAreNamesJoinedByPlus) {
    for (const char* good : {"eng", "eng+deu", "chi_sim+eng", "X9", "a+b+c"})
        EXPECT_TRUE(ocr::valid_language(good)) << good;
    // Starts at 3 characters and grows by 4 while the result fits: 3 + 63 x 4 = 255, exactly the
    // limit. One more "+eng" makes 259.
    std::string longest = "eng";
    while (longest.size() + 4 <= 255) longest += "+eng";
    EXPECT_TRUE(ocr::valid_language(longest)) << longest.size();
    EXPECT_FALSE(ocr::valid_language(longest + "+eng")) << "longer than 255 characters";
    // Covers empty names around a plus, separators other than plus, path characters, a leading
    // dash that a command line would read as an option, non-ASCII letters and a trailing line end.
    // "script/Latin" is refused here although the list parser returns such names.
    for (const char* bad : {"", "+", "eng+", "+eng", "eng++deu", "eng deu", "../eng", "script/Latin",
                            "eng,deu", "-l", "~eng", "d\xc3\xa9u", "eng\n"})
        EXPECT_FALSE(ocr::valid_language(bad)) << bad;

    const std::vector<std::string> installed{"eng", "osd"};
    EXPECT_EQ(ocr::missing_languages("eng", installed), std::vector<std::string>{});
    EXPECT_EQ(ocr::missing_languages("eng+osd", installed), std::vector<std::string>{});
    EXPECT_EQ(ocr::missing_languages("deu", installed), std::vector<std::string>{"deu"});
    // Missing names come back in the order of the request, each once: "fra" is asked for twice and
    // reported once, and "eng" is left out as installed.
    EXPECT_EQ(ocr::missing_languages("fra+eng+deu+fra", installed), (std::vector<std::string>{"fra", "deu"}));
    EXPECT_EQ(ocr::missing_languages("Eng", installed),
              std::vector<std::string>{"Eng"});  // names match exactly
}

// The key of a language set's workers: names given twice count once, and the order stays, as
// Tesseract reads it.
TEST(TesseractInfo, DistinctLanguagesKeepTheFirstOfEachName) {
    // "en" is part of "eng", and "eng" is part of "eng_x", so looking for a name as a substring of
    // those already kept would wrongly drop "en".
    const struct {
        const char* request;
        const char* distinct;
    } cases[] = {
        {"eng", "eng"},
        {"eng+eng", "eng"},
        {"eng+eng+eng", "eng"},
        {"eng+deu", "eng+deu"},
        {"deu+eng", "deu+eng"},
        {"eng+deu+eng", "eng+deu"},
        {"deu+eng+deu+eng", "deu+eng"},
        {"eng+en+eng_x+en", "eng+en+eng_x"},  // whole names only
        {"Eng+eng", "Eng+eng"},               // names match exactly
    };
    for (const auto& c : cases) EXPECT_EQ(ocr::distinct_languages(c.request), c.distinct) << c.request;
}

TEST(TextExtractor, FindTesseractPathLooksAlongPathThenInTheSystemFolders) {
    // Keeps a Tesseract on the real PATH out of the search; its directory then serves as the one
    // PATH entry.
    EmptyPath path;
    const std::string on_path = (path.dir() / "tesseract").string();
    // The order of `installed` differs from the expected order of search, so a pass shows that the
    // result depends on the lookup: PATH first, then /usr/bin, then /usr/local/bin, and an empty
    // string when none has it.
    const struct {
        std::vector<std::string> installed;
        std::string found;
    } cases[] = {
        {{"/usr/bin/tesseract", "/usr/local/bin/tesseract", on_path}, on_path},
        {{"/usr/local/bin/tesseract", "/usr/bin/tesseract"}, "/usr/bin/tesseract"},
        {{"/usr/local/bin/tesseract"}, "/usr/local/bin/tesseract"},
        {{}, ""},
    };
    for (const auto& c : cases) {
        const auto found =
            private_folders::look_up_with({"/usr/bin", "/usr/local/bin", path.dir().string()}, c.installed,
                                          [] { return ocr::findTesseractPath(); });
        // No value means the lookup could not be run in this environment, which is different from
        // a lookup that found nothing (an empty string).
        if (!found)
            GTEST_SKIP() << "needs a mount namespace of its own (root or unprivileged user namespaces)";
        EXPECT_EQ(*found, c.found);
    }
}

TEST(TextExtractor, MissingTesseractIsReportedBeforeAMissingImage) {
    // Both the program and the image are missing, so the message shows which is checked first.
    auto r = run("", "/no/such/image.png");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message,
              "tesseract not found - install from https://tesseract-ocr.github.io/tessdoc/Installation.html");
}

TEST(TextExtractor, AProgramThatCannotStartIsAFailureOfTheRun) {
    // A directory stands where Tesseract should be: the system's reason it cannot start is told.
    const fs::path directory = fs::temp_directory_path();
    // The image has to be a real one: it is checked before the program is started, and a bad one
    // would hide the start failure this test is after.
    const fs::path image = directory / ("velk-image-" + std::to_string(::getpid()) + ".png");
    std::ofstream(image, std::ios::binary) << fixture("hello.png");
    auto r = run(directory.string(), image.string());
    // Removed before the assertions, so that a failing one does not leave the file behind.
    fs::remove(image);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "tesseract failed (using " + directory.string() + "): fork/exec " +
                                     directory.string() + ": permission denied");
    // The same unusable program with an empty path: the image error is reported, so the run ended
    // before trying to start anything.
    auto empty = run(directory.string(), "");
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().message, "image file not found: ");
}

}  // namespace
