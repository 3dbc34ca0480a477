#include "log_limit.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = LogLimits::Clock;
using Lines = std::vector<std::string>;

const LogKind one{"one", 1};
const LogKind two{"two", 2};
const LogKind three{"three", 3};
const LogKind other_one{"other one", 1};
const LogKind* const flush = nullptr;

struct Step {
    int at_ms;
    const LogKind* kind;  // `flush`: a flush point, without a line
    std::string text;
    Lines written;  // by this step, in order
};

// Each case is a run of lines and flush points at given times, with what each one writes.
TEST(LogLimit, HoldsBackAndCountsByTextAndByKind) {
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"the same text, once a second",
         {
             {0, &default_log_kind, "a", {"a"}},
             {100, &default_log_kind, "a", {}},
             {200, &default_log_kind, "a", {}},
             {999, flush, "", {}},
             {1000, flush, "", {"a ... (repeated 2 times)"}},
             {1100, &default_log_kind, "a", {}},
             {2000, flush, "", {"a"}},  // one held back is written as it was, only later
             {3100, &default_log_kind, "a", {"a"}},
         }},
        {"a flood of one text: one line a second",
         {
             {0, &default_log_kind, "a", {"a"}},
             {1, &default_log_kind, "a", {}},
             {999, &default_log_kind, "a", {}},
             {1000, &default_log_kind, "a", {"a ... (repeated 2 times)"}},  // this one opens the next second
             {1500, &default_log_kind, "a", {}},
             {2000, &default_log_kind, "a", {"a ... (repeated 2 times)"}},
         }},
        {"another line is a flush point, and goes after the reports",
         {
             {0, &default_log_kind, "a", {"a"}},
             {10, &default_log_kind, "a", {}},
             {20, &default_log_kind, "a", {}},
             {500, &default_log_kind, "b", {"b"}},
             {1500, &default_log_kind, "c", {"a ... (repeated 2 times)", "c"}},
         }},
        {"a line feed at the end stays at the end",
         {
             {0, &default_log_kind, "z\n", {"z\n"}},
             {1, &default_log_kind, "z\n", {}},
             {2, &default_log_kind, "z\n", {}},
             {1000, flush, "", {"z ... (repeated 2 times)"}},
         }},
        {"a kind: its burst, then one line a second",
         {
             {0, &three, "m1", {"m1"}},
             {1, &three, "m2", {"m2"}},
             {2, &three, "m3", {"m3"}},
             {3, &three, "m4", {}},
             {4, &three, "m5", {}},
             {999, flush, "", {}},
             {1000, flush, "", {"m5 ... (last of 2 similar lines)"}},
             {1001, &three, "m6", {}},  // the report took the line of this second
             {2000, flush, "", {"m6"}},
             // Four seconds regain three lines, no more.
             {6000, &three, "m7", {"m7"}},
             {6001, &three, "m8", {"m8"}},
             {6002, &three, "m9", {"m9"}},
             {6003, &three, "m10", {}},
         }},
        {"held lines of a kind that were all the same text",
         {
             {0, &one, "x", {"x"}},
             {10, &one, "y", {}},
             {20, &one, "y", {}},
             {1000, flush, "", {"y ... (repeated 2 times)"}},
         }},
        {"kinds do not share their allowance",
         {
             {0, &one, "a1", {"a1"}},
             {1, &other_one, "b1", {"b1"}},
             {2, &one, "a2", {}},
             {3, &other_one, "b2", {}},
             {4, &default_log_kind, "c1", {"c1"}},
             {1000, flush, "", {"a2"}},  // a second after its kind's last line
             {1001, flush, "", {"b2"}},
         }},
        {"reports of repeats take their line from the kind's allowance",
         {
             {0, &one, "a", {"a"}},
             {10, &one, "a", {}},
             {1000, flush, "", {"a"}},  // the repeat, with the line regained
             {1001, &one, "a", {}},
             {1500, &one, "b", {}},     // no line left
             {2000, flush, "", {"a"}},  // the repeat first, as it is due first
             {3000, flush, "", {"b"}},
         }},
        {"repeats that find the allowance spent join the kind's held-back lines",
         {
             {0, &two, "a", {"a"}},
             {1, &two, "b", {"b"}},
             {2, &two, "a", {}},
             {3, &two, "b", {}},
             {1000, flush, "", {"a"}},
             {1001, flush, "", {}},  // b's repeat finds no line: held back with the kind's
             {2000, flush, "", {"b"}},
         }},
        {"the same text counts as a repeat in any kind",
         {
             {0, &one, "same", {"same"}},
             {1, &other_one, "same", {}},
             {2, &default_log_kind, "same", {}},
             {1000, flush, "", {"same ... (repeated 2 times)"}},
         }},
    };
    for (const auto& c : cases) {
        LogLimits limits;
        const Clock::time_point start = Clock::now();
        for (const Step& step : c.steps) {
            Lines out;
            const Clock::time_point now = start + std::chrono::milliseconds(step.at_ms);
            if (step.kind == flush)
                flush_log_lines(limits, now, out);
            else
                limit_log_line(limits, *step.kind, step.text, now, out);
            EXPECT_EQ(out, step.written) << c.name << ", at " << step.at_ms << " ms";
        }
    }
}

// Lines of no kind of their own: a start-up's or a batch's worth goes through whole, a flood of
// different texts does not.
TEST(LogLimit, TheDefaultKindLetsABatchThrough) {
    LogLimits limits;
    const Clock::time_point start = Clock::now();
    Lines out;
    for (int i = 0; i < 100; ++i)
        limit_log_line(limits, default_log_kind, "line " + std::to_string(i), start, out);
    ASSERT_EQ(out.size(), 64u);
    EXPECT_EQ(out.back(), "line 63");
    out.clear();
    flush_log_lines(limits, start + 1s, out);
    EXPECT_EQ(out, Lines{"line 99 ... (last of 36 similar lines)"});
}

// A flood of lines whose text is a client's choice, 200,000 of them in ten seconds: a few lines
// reach the log, every one is counted, and what is remembered stays small.
TEST(LogLimit, AFloodOfVaryingTextsStaysSmall) {
    const LogKind preload{"preload", 4};
    LogLimits limits;
    const Clock::time_point start = Clock::now();
    Lines out;
    constexpr int total = 200'000;
    for (int i = 0; i < total; ++i) {
        const Clock::time_point now = start + std::chrono::microseconds(i * 50);
        limit_log_line(limits, preload, "preload of model m" + std::to_string(i), now, out);
        limit_log_line(limits, default_log_kind, "the same line", now, out);
        ASSERT_LE(limits.recent.size(), 8u);
    }
    for (int s = 10; s <= 15; ++s) flush_log_lines(limits, start + std::chrono::seconds(s), out);
    EXPECT_LE(out.size(), 2u * (4 + 15));
    long counted = 0;
    for (const std::string& line : out) {
        if (!line.starts_with("preload")) continue;
        const auto note = line.find(" ... (last of ");
        counted += note == std::string::npos ? 1 : std::stol(line.substr(note + 14));
    }
    EXPECT_EQ(counted, total);
}

// Texts repeated over and over, each once written: a report a second for each of them would grow
// with their number; the kind keeps it to its line a second.
TEST(LogLimit, RepeatingManyTextsIsBoundedByTheKind) {
    const LogKind model{"model", 2};
    LogLimits limits;
    const Clock::time_point start = Clock::now();
    Lines out;
    constexpr int steps = 2'000;  // 20 s, a line each 10 ms, over 50 texts
    for (int i = 0; i < steps; ++i) {
        const std::string text = std::to_string(i % 50) + " again";
        limit_log_line(limits, model, text, start + std::chrono::milliseconds(i * 10), out);
    }
    // Each report takes a line of the kind: the last ones come over the next seconds.
    for (int s = 20; s <= 25; ++s) flush_log_lines(limits, start + std::chrono::seconds(s), out);
    EXPECT_LE(out.size(), 2u + 25);
    long counted = 0;
    const std::regex note(R"( \.\.\. \((?:repeated (\d+) times|last of (\d+) similar lines)\)$)");
    for (const std::string& line : out) {
        std::smatch match;
        counted += !std::regex_search(line, match, note) ? 1
                   : match[1].matched                    ? std::stol(match[1].str())
                                                         : std::stol(match[2].str());
    }
    EXPECT_EQ(counted, steps);
}

}  // namespace
