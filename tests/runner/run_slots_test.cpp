// The slots' rules, on every host, with no clock in the way: a slot each up
// to the bound, the rest in line in the order they asked, a freed slot handed
// to the first in line (on that waiter's own loop), a deadline already passed
// giving up the place, and a token that moves keeping its slot.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "internal/runner/run_slots.h"

namespace qelva::runner {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Who got a slot, in the order they got it; the tokens kept until released.
struct Line {
    std::vector<int> order;
    std::vector<std::optional<RunSlots::Token>> tokens = std::vector<std::optional<RunSlots::Token>>(16);
    std::vector<bool> done = std::vector<bool>(16);
};

asio::awaitable<void> ask(std::shared_ptr<RunSlots> slots, Line& line, int who, Clock::time_point deadline) {
    std::optional<RunSlots::Token> token = co_await slots->acquire(deadline);
    if (token) line.order.push_back(who);
    line.tokens[who] = std::move(token);
    line.done[who] = true;
}

void settle(asio::io_context& ioc) {
    ioc.restart();
    ioc.poll();
}

TEST(RunSlots, TheBoundRunsAndTheRestFollowInTheOrderTheyAsked) {
    asio::io_context ioc;
    const auto slots = std::make_shared<RunSlots>(2);
    Line line;
    for (int who = 0; who < 6; ++who) {
        asio::co_spawn(ioc, ask(slots, line, who, Clock::time_point::max()), asio::detached);
        settle(ioc);
    }
    EXPECT_EQ(line.order, (std::vector<int>{0, 1}));
    EXPECT_EQ(slots->held(), 2u);

    // Freed out of order: each time the first still waiting goes next.
    line.tokens[1].reset();
    settle(ioc);
    EXPECT_EQ(line.order, (std::vector<int>{0, 1, 2}));
    line.tokens[0]->reset();
    line.tokens[2].reset();
    settle(ioc);
    EXPECT_EQ(line.order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(slots->held(), 2u);

    // A run that asks now waits behind the one still in line.
    asio::co_spawn(ioc, ask(slots, line, 6, Clock::time_point::max()), asio::detached);
    settle(ioc);
    line.tokens[3].reset();
    settle(ioc);
    EXPECT_EQ(line.order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    line.tokens[4].reset();
    line.tokens[5].reset();
    settle(ioc);
    EXPECT_EQ(line.order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(slots->held(), 1u);
    line.tokens[6].reset();
    EXPECT_EQ(slots->held(), 0u);
}

TEST(RunSlots, ADeadlinePassedGivesUpThePlaceAndTheNextGoesFirst) {
    asio::io_context ioc;
    const auto slots = std::make_shared<RunSlots>(1);
    Line line;
    asio::co_spawn(ioc, ask(slots, line, 0, Clock::time_point::max()), asio::detached);
    asio::co_spawn(ioc, ask(slots, line, 1, Clock::now()), asio::detached);
    asio::co_spawn(ioc, ask(slots, line, 2, Clock::time_point::max()), asio::detached);
    // Bounded: the passed deadline's timer completes at once.
    for (int i = 0; i < 100 && !line.done[1]; ++i) settle(ioc);
    ASSERT_TRUE(line.done[1]);
    EXPECT_FALSE(line.tokens[1]);
    EXPECT_FALSE(line.done[2]);
    line.tokens[0].reset();
    settle(ioc);
    EXPECT_EQ(line.order, (std::vector<int>{0, 2}));
    EXPECT_EQ(slots->held(), 1u);
}

TEST(RunSlots, AMovedTokenKeepsTheSlotUntilItsLastHolderLetsGo) {
    asio::io_context ioc;
    const auto slots = std::make_shared<RunSlots>(1);
    Line line;
    asio::co_spawn(ioc, ask(slots, line, 0, Clock::time_point::max()), asio::detached);
    asio::co_spawn(ioc, ask(slots, line, 1, Clock::time_point::max()), asio::detached);
    settle(ioc);
    RunSlots::Token moved = std::move(*line.tokens[0]);
    line.tokens[0].reset();
    settle(ioc);
    EXPECT_EQ(line.order, (std::vector<int>{0}));
    EXPECT_EQ(slots->held(), 1u);
    {
        const RunSlots::Token last = std::move(moved);
    }
    settle(ioc);
    EXPECT_EQ(line.order, (std::vector<int>{0, 1}));
}

// The slot goes to the waiter on its own loop, run by another thread.
TEST(RunSlots, AWaiterOnAnotherLoopIsWokenThere) {
    asio::io_context first, second;
    const auto slots = std::make_shared<RunSlots>(1);
    Line line;
    asio::co_spawn(first, ask(slots, line, 0, Clock::time_point::max()), asio::detached);
    settle(first);
    ASSERT_EQ(line.order, (std::vector<int>{0}));
    std::thread::id wokenOn;
    asio::co_spawn(
        second,
        [&]() -> asio::awaitable<void> {
            co_await ask(slots, line, 1, Clock::time_point::max());
            wokenOn = std::this_thread::get_id();
        },
        asio::detached);
    settle(second);
    // Bounded, so that a slot never handed over fails the test instead of
    // hanging it.
    std::thread other([&] { second.run_for(std::chrono::seconds(20)); });
    line.tokens[0].reset();
    other.join();
    EXPECT_EQ(line.order, (std::vector<int>{0, 1}));
    EXPECT_NE(wokenOn, std::this_thread::get_id());
    EXPECT_EQ(slots->held(), 1u);
}

}  // namespace
}  // namespace qelva::runner
