#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "ocr/text_extractor.hpp"
#include "private_folders.hpp"

namespace {

namespace fs = std::filesystem;

Result<ExtractedText> run(std::string tesseract, std::string image) {
    boost::asio::io_context ioc;
    std::optional<Result<ExtractedText>> result;
    auto task = [&]() -> boost::asio::awaitable<void> {
        result = co_await extract_with(std::move(tesseract), std::move(image));
    };
    boost::asio::co_spawn(ioc, task(), boost::asio::detached);
    ioc.run();
    return std::move(*result);
}

// PATH set to an empty directory for the life of the object.
class EmptyPath {
public:
    EmptyPath() {
        if (const char* p = std::getenv("PATH")) saved_ = p;
        dir_ = fs::temp_directory_path() / ("velk-empty-path-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        ::setenv("PATH", dir_.c_str(), 1);
    }
    ~EmptyPath() {
        ::setenv("PATH", saved_.c_str(), 1);
        fs::remove_all(dir_);
    }
    const fs::path& dir() const { return dir_; }

private:
    std::string saved_;
    fs::path dir_;
};

TEST(TextExtractor, TrimsUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {" \t\n\v\f\r text \r\n", "text"},
        {"\xC2\x85\xC2\xA0text\xE2\x80\x83\xE3\x80\x80", "text"},  // U+0085, U+00A0, U+2003, U+3000
        {"a \n\n b", "a \n\n b"},                                  // inner white space stays
        {"\xE2\x80\x8B"
         "text",
         "\xE2\x80\x8B"
         "text"},                    // U+200B is not White_Space
        {"\xFF \xC2", "\xFF \xC2"},  // invalid bytes are not white space
        {" \xE2\x80", "\xE2\x80"},   // a truncated sequence stays
        {"\xC2\xA0", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

TEST(TextExtractor, ImagePathsThatLookLikeOptionsAreMadeExplicit) {
    EXPECT_EQ(image_argument("-psm.png"), "./-psm.png");
    EXPECT_EQ(image_argument("--help"), "./--help");
    EXPECT_EQ(image_argument("a-b.png"), "a-b.png");
    EXPECT_EQ(image_argument("/abs/-x.png"), "/abs/-x.png");
    EXPECT_EQ(image_argument(""), "");
}

TEST(TextExtractor, FindTesseractPathLooksAlongPathThenInTheSystemFolders) {
    EmptyPath path;
    const std::string on_path = (path.dir() / "tesseract").string();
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
        const auto found = private_folders::look_up_with({"/usr/bin", "/usr/local/bin", path.dir().string()},
                                                         c.installed, [] { return findTesseractPath(); });
        if (!found)
            GTEST_SKIP() << "needs a mount namespace of its own (root or unprivileged user namespaces)";
        EXPECT_EQ(*found, c.found);
    }
}

TEST(TextExtractor, MissingTesseractIsReportedBeforeAMissingImage) {
    auto r = run("", "/no/such/image.png");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "tesseract not found - install from https://tesseract-ocr.github.io/tessdoc/Installation.html");
}

TEST(TextExtractor, AProgramThatCannotStartIsAFailureOfTheRun) {
    // A directory stands where Tesseract should be: the system's reason it cannot start is told.
    const fs::path directory = fs::temp_directory_path();
    const fs::path image = directory / ("velk-image-" + std::to_string(::getpid()) + ".png");
    std::ofstream(image) << "png";
    auto r = run(directory.string(), image.string());
    fs::remove(image);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "tesseract failed (using " + directory.string() + "): fork/exec " +
                                     directory.string() + ": permission denied");
    auto empty = run(directory.string(), "");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, "image file not found: ");
}

}  // namespace
