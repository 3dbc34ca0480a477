#include <gtest/gtest.h>

#include "api/path.hpp"

using namespace api;

namespace {

TEST(Path, CleaningTable) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"", "/"},
        {"/", "/"},
        {"api/health", "/api/health"},
        {"/api/health", "/api/health"},
        {"/api//health", "/api/health"},
        {"//api///health//", "/api/health/"},
        {"/api/./health", "/api/health"},
        {"/api/health/.", "/api/health"},
        {"/api/health/", "/api/health/"},
        {"/api/x/../health", "/api/health"},
        {"/api/health/..", "/api"},
        {"/api/health/../", "/api/"},
        {"/..", "/"},
        {"/../..//a", "/a"},
        {"/a/b/c/../../d", "/a/d"},
        {"/...", "/..."},
        {"/.a/..b/", "/.a/..b/"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_path(c.in), c.out) << "'" << c.in << "'";
}

TEST(Path, TargetsTable) {
    struct Case {
        const char* target;
        bool valid;
        const char* path;
        const char* query;
    };
    const Case cases[] = {
        {"/api/health", true, "/api/health", ""},
        {"/api/health?x=1&y", true, "/api/health", "x=1&y"},
        {"/api/%68ealth", true, "/api/health", ""},
        {"/a%2Fb", true, "/a/b", ""},
        {"/a%20b?q=%20", true, "/a b", "q=%20"},
        {"http://host:8765/api/health?q", true, "/api/health", "q"},
        {"http://host", true, "", ""},
        {"HTTPS://host/x", true, "/x", ""},
        {"/bad%zz", false, "", ""},
        {"/bad%4", false, "", ""},
        {"api/health", false, "", ""},
        {"mailto:x", false, "", ""},
        {"1http://x/", false, "", ""},
    };
    for (const auto& c : cases) {
        auto t = parse_target(c.target);
        ASSERT_EQ(t.has_value(), c.valid) << c.target;
        if (!t) continue;
        EXPECT_EQ(t->path, c.path) << c.target;
        EXPECT_EQ(t->raw_query, c.query) << c.target;
    }
}

TEST(Path, LocationEscaping) {
    EXPECT_EQ(escape_path("/api/health"), "/api/health");
    EXPECT_EQ(escape_path("/a b/?#<\xC3\xA9>"), "/a%20b/%3F%23%3C%C3%A9%3E");
    EXPECT_EQ(escape_path("/-_.~$&+,:;=@"), "/-_.~$&+,:;=@");
}

}  // namespace
