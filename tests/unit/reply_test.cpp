#include <gtest/gtest.h>

#include "api/reply.hpp"

namespace {

using api::ReplyWriter;

TEST(ReplyWriter, HeadersReplaceAndFreezeOnceTheStatusIsSet) {
    ReplyWriter w;
    w.set_header("Content-Type", "a");
    w.set_header("content-type", "b");
    ASSERT_EQ(w.headers().size(), 1u);
    EXPECT_EQ(w.headers()[0].second, "b");
    w.set_status(404);
    w.set_status(500);
    w.set_header("X-Late", "ignored");
    w.write("x");
    EXPECT_EQ(w.status(), 404);
    EXPECT_EQ(w.headers().size(), 1u);
    EXPECT_EQ(w.body(), "x");
}

TEST(ReplyWriter, FirstWriteSets200) {
    ReplyWriter w;
    EXPECT_EQ(w.status(), 200);
    w.write("a");
    w.set_status(500);
    EXPECT_EQ(w.status(), 200);
}

TEST(ReplyWriter, ErrorReplyKeepsEarlierHeaders) {
    ReplyWriter w;
    api::setCORSHeaders(w);
    api::write_error(w, 405, "Method not allowed");
    EXPECT_EQ(w.status(), 405);
    EXPECT_EQ(w.body(), "Method not allowed\n");
    std::vector<std::pair<std::string, std::string>> expected{
        {"Access-Control-Allow-Origin", "*"},
        {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
        {"Access-Control-Allow-Headers", "Content-Type"},
        {"Content-Type", "text/plain; charset=utf-8"},
        {"X-Content-Type-Options", "nosniff"},
    };
    EXPECT_EQ(w.headers(), expected);
}

}  // namespace
