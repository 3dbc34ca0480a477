// The generation options a client may set: each read by its name's type, anything else refused.

#include "llm/generation_options.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace {

using llm::GenerationOptions;
using Strings = std::vector<std::string>;

TEST(GenerationOptions, EachNameTakesItsTypeAndNothingElse) {
    const struct {
        std::map<std::string, std::string> raw;  // as the request sent them
        GenerationOptions options;
        std::string error;  // empty: read
    } cases[] = {
        {{}, {}, ""},
        {{{"temperature", "0.2"},
          {"top_p", "1"},
          {"min_p", "-0.5e-1"},
          {"repeat_penalty", "1.1"},
          {"presence_penalty", "0"},
          {"frequency_penalty", "2E0"}},
         {{"temperature", 0.2},
          {"top_p", 1.0},
          {"min_p", -0.05},
          {"repeat_penalty", 1.1},
          {"presence_penalty", 0.0},
          {"frequency_penalty", 2.0}},
         ""},
        {{{"top_k", "40"}, {"seed", "-1"}, {"num_ctx", "8192"}, {"num_predict", "9223372036854775807"}},
         {{"top_k", std::int64_t{40}},
          {"seed", std::int64_t{-1}},
          {"num_ctx", std::int64_t{8192}},
          {"num_predict", std::int64_t{9223372036854775807}}},
         ""},
        {{{"stop", R"(["\n\n", "User:"])"}}, {{"stop", Strings{"\n\n", "User:"}}}, ""},
        {{{"stop", "[]"}}, {{"stop", Strings{}}}, ""},
        {{{"temperature", "null"}, {"stop", "null"}}, {}, ""},  // null sets nothing
        // Integers without fraction or exponent, within 64 bits.
        {{{"top_k", "40.0"}}, {}, "option not supported: top_k"},
        {{{"top_k", "4e1"}}, {}, "option not supported: top_k"},
        {{{"seed", "9223372036854775808"}}, {}, "option not supported: seed"},
        {{{"num_ctx", R"("4096")"}}, {}, "option not supported: num_ctx"},
        // Numbers: finite ones only, never strings or booleans.
        {{{"temperature", "1e400"}}, {}, "option not supported: temperature"},
        {{{"temperature", R"("0.2")"}}, {}, "option not supported: temperature"},
        {{{"top_p", "true"}}, {}, "option not supported: top_p"},
        {{{"min_p", "[0.1]"}}, {}, "option not supported: min_p"},
        // stop: an array of strings.
        {{{"stop", R"("\n")"}}, {}, "option not supported: stop"},
        {{{"stop", R"(["a", 1])"}}, {}, "option not supported: stop"},
        {{{"stop", R"(["a", null])"}}, {}, "option not supported: stop"},
        {{{"stop", R"({"a":"b"})"}}, {}, "option not supported: stop"},
        // Other names, and the names in another letter case.
        {{{"mirostat", "1"}}, {}, "option not supported: mirostat"},
        {{{"Temperature", "0.2"}}, {}, "option not supported: Temperature"},
        {{{"", "1"}}, {}, "option not supported: "},
        {{{"num_gpu", "1"}, {"temperature", "0.2"}}, {}, "option not supported: num_gpu"},
    };
    for (const auto& c : cases) {
        const auto got = llm::client_options(c.raw);
        const std::string shown = testing::PrintToString(c.raw);
        if (!c.error.empty()) {
            ASSERT_FALSE(got.ok()) << shown;
            EXPECT_EQ(got.error().message, c.error) << shown;
            continue;
        }
        ASSERT_TRUE(got.ok()) << shown << ": " << got.error().message;
        EXPECT_EQ(got.value(), c.options) << shown;
    }
}

}  // namespace
