// The record of the last model-service launch: when a query that finds the service down launches it.

#include "llm/recent_launch.hpp"

#include <gtest/gtest.h>

namespace {

using llm::RecentLaunch;
using namespace std::chrono_literals;

TEST(RecentLaunch, ALaunchIsNotRepeatedWhileItRunsWithinTheWindow) {
    const RecentLaunch::Clock::time_point t0{1000s};
    RecentLaunch launches;
    EXPECT_TRUE(launches.launch_due(t0));  // none yet

    const auto first = launches.launched(t0);
    EXPECT_FALSE(launches.launch_due(t0));
    EXPECT_FALSE(launches.launch_due(t0 + 9999ms));
    EXPECT_TRUE(launches.launch_due(t0 + 10s));  // still running, but too long without answering

    launches.ended(first);
    EXPECT_TRUE(launches.launch_due(t0 + 1s));  // ended: launched again at once

    // The end of an older launch does not count for the newer one.
    const auto second = launches.launched(t0 + 20s);
    const auto third = launches.launched(t0 + 31s);
    launches.ended(second);
    EXPECT_FALSE(launches.launch_due(t0 + 32s));
    launches.ended(third);
    EXPECT_TRUE(launches.launch_due(t0 + 32s));
}

}  // namespace
