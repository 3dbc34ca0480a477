#include <gtest/gtest.h>

#include "api/reply.hpp"

namespace {

TEST(Reply, SetHeaderReplacesWhateverTheCase) {
    api::Reply reply;
    reply.set_header("Content-Type", "a");
    reply.set_header("X-Other", "o");
    reply.set_header("content-type", "b");
    const api::Headers expected{{"X-Other", "o"}, {"content-type", "b"}};
    EXPECT_EQ(reply.headers, expected);
}

TEST(Reply, HandlerFormsCarryTheCorsHeadersFirst) {
    const api::Headers cors{
        {"Access-Control-Allow-Origin", "*"},
        {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
        {"Access-Control-Allow-Headers", "Content-Type"},
    };
    const api::Reply refused = api::error_reply(405, "Method not allowed");
    EXPECT_EQ(refused.status, 405);
    EXPECT_EQ(refused.body, "Method not allowed\n");
    api::Headers expected = cors;
    expected.emplace_back("Content-Type", "text/plain; charset=utf-8");
    expected.emplace_back("X-Content-Type-Options", "nosniff");
    EXPECT_EQ(refused.headers, expected);

    const api::Reply json = api::json_reply(R"({"a":1})");
    EXPECT_EQ(json.status, 200);
    EXPECT_EQ(json.body, "{\"a\":1}\n");
    expected = cors;
    expected.emplace_back("Content-Type", "application/json");
    EXPECT_EQ(json.headers, expected);

    const api::Reply empty = api::cors_reply(200);
    EXPECT_EQ(empty.headers, cors);
    EXPECT_EQ(empty.body, "");
}

}  // namespace
