// Bounded slots with a first-come first-served line.

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "slots.hpp"

namespace {

namespace asio = boost::asio;

struct Taker {
    std::optional<bool> got;  // set once take() has returned
    Slots::Lease lease;
};

void start(asio::io_context& io, Slots& slots, Taker& t, Cancellation* cancel = nullptr) {
    asio::co_spawn(
        io,
        [&slots, &t, cancel]() -> asio::awaitable<void> {
            t.lease = co_await slots.take(cancel);
            t.got = static_cast<bool>(t.lease);
        },
        asio::detached);
}

// Runs every handler that is ready, and those they make ready, until none is left.
void settle(asio::io_context& io) {
    io.poll();
    io.restart();
}

TEST(Slots, TakersBeyondTheSlotsWaitInOrderAndBeyondTheLineAreRefused) {
    asio::io_context io;
    Slots slots(2, 2);
    std::vector<Taker> takers(5);
    for (auto& t : takers) start(io, slots, t);
    settle(io);
    EXPECT_EQ(takers[0].got, true);
    EXPECT_EQ(takers[1].got, true);
    EXPECT_FALSE(takers[2].got);      // waiting
    EXPECT_FALSE(takers[3].got);      // waiting
    EXPECT_EQ(takers[4].got, false);  // the line is full
    EXPECT_EQ(slots.waiting(), 2u);

    takers[1].lease = {};  // the slot passes to the first in line
    settle(io);
    EXPECT_EQ(takers[2].got, true);
    EXPECT_FALSE(takers[3].got);
    EXPECT_EQ(slots.running(), 2u);

    takers[0].lease = {};
    takers[2].lease = {};
    settle(io);
    EXPECT_EQ(takers[3].got, true);
    takers[3].lease = {};
    EXPECT_EQ(slots.running(), 0u);
    EXPECT_EQ(slots.waiting(), 0u);
}

// One slot, held; in line after it, one taker whose client will leave and one whose client stays.
class SlotsWithALine : public ::testing::Test {
protected:
    void SetUp() override {
        start(io, slots, holder);
        start(io, slots, leaving, &gone);
        start(io, slots, next, &stays);
        settle(io);
    }
    asio::io_context io;
    Slots slots{1, 4};
    Cancellation gone, stays;
    Taker holder, leaving, next;
};

TEST_F(SlotsWithALine, AWaiterThatIsCancelledLeavesTheLine) {
    EXPECT_EQ(slots.waiting(), 2u);
    gone.cancel();
    settle(io);
    EXPECT_EQ(leaving.got, false);
    EXPECT_EQ(slots.waiting(), 1u);
    holder.lease = {};
    settle(io);
    EXPECT_EQ(next.got, true);  // the place of the one that left went to the next
}

TEST_F(SlotsWithALine, AWaiterWhoseClientLeavesAsItsSlotComesPassesItOn) {
    holder.lease = {};  // the slot passes to `leaving`, which has not resumed yet
    gone.cancel();
    settle(io);
    EXPECT_EQ(leaving.got, false);
    EXPECT_EQ(next.got, true);
    EXPECT_EQ(slots.running(), 1u);
}

}  // namespace
