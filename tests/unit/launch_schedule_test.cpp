// When a query that finds the model service down may launch it.

#include "llm/launch_schedule.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::chrono_literals;
using llm::LaunchSchedule;

// One step: something happens at a time (seconds after the start), then whether a launch is due.
enum class Event { none, launched, answered, unanswered };

// The expected answer is asked for after the event has been applied, at the same instant.
struct Step {
    // Counted from the start of the case, not from the step before.
    int at;
    Event event;
    bool due_after;
};

// The gap runs from the launch, not from the moment it was found unanswered: launched at 30 and
// unanswered at 31, the next is due at 30 + 60 = 90. An answer shortens a gap already running:
// launched at 30 and answered at 35, the next is due at 30 + 10 = 40.
TEST(LaunchSchedule, TenSecondsApartThenThirtyAndSixtyAfterLaunchesThatNeverAnswered) {
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"the first launch is due at once", {{0, Event::none, true}}},
        {"at most one launch per 10 s, whether or not it still runs",
         {{0, Event::launched, false}, {9, Event::none, false}, {10, Event::none, true}}},
        {"a launch that answered leaves the gap at 10 s",
         {{0, Event::launched, false}, {1, Event::answered, false}, {10, Event::none, true}}},
        {"after a launch that never answered: 30 s",
         {{0, Event::launched, false},
          {0, Event::unanswered, false},
          {29, Event::none, false},
          {30, Event::none, true}}},
        {"after two in a row: 60 s, and 60 s stays",
         {{0, Event::launched, false},
          {0, Event::unanswered, false},
          {30, Event::launched, false},
          {31, Event::unanswered, false},
          {89, Event::none, false},
          {90, Event::launched, false},
          {120, Event::unanswered, false},
          {149, Event::none, false},
          {150, Event::none, true}}},
        {"back to 10 s once the service answers (any probe)",
         {{0, Event::launched, false},
          {0, Event::unanswered, false},
          {30, Event::launched, false},
          {30, Event::unanswered, false},
          {35, Event::answered, false},
          {40, Event::none, true}}},
    };
    // A fixed start instead of the clock's present time lets a case spanning 150 s run at once,
    // with exact edges such as 89 and 90.
    const LaunchSchedule::Clock::time_point t0{1000s};
    for (const auto& c : cases) {
        // The count of unanswered launches builds up over the steps, so each case needs a schedule
        // of its own.
        LaunchSchedule schedule;
        for (const Step& step : c.steps) {
            const auto now = t0 + std::chrono::seconds(step.at);
            // Only a launch passes the time on; the two outcomes change how long the gap after it
            // is.
            if (step.event == Event::launched) schedule.launched(now);
            if (step.event == Event::answered) schedule.answered();
            if (step.event == Event::unanswered) schedule.unanswered();
            EXPECT_EQ(schedule.due(now), step.due_after) << c.name << ", at " << step.at << " s";
        }
    }
}

}  // namespace
