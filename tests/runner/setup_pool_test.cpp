// The set-up pool's shape, on every host: held tasks hold no other task below
// the thread limit, tasks wait in line at it, idle threads end, and a wait
// given up leaves its task's result to the pool's thread.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "internal/runner/setup_pool.h"

namespace qelva::runner {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A latch the tests open; a task that waits on it longer than the bound goes
// on, so that a broken pool fails a test instead of hanging it.
class Latch {
public:
    void open() { promise_.set_value(); }
    bool wait() const { return opened_.wait_for(20s) == std::future_status::ready; }

private:
    std::promise<void> promise_;
    std::shared_future<void> opened_ = promise_.get_future().share();
};

bool becomes(const std::function<bool()>& condition) {
    for (int i = 0; i < 400; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(25ms);
    }
    return condition();
}

TEST(SetUpPool, HeldTasksHoldNoOtherBelowTheLimit) {
    // Before the pool: the pool's end waits for the tasks that wait on it.
    Latch held;
    std::atomic<int> heldRunning{0};
    std::promise<void> ran;
    SetUpPool pool(SetUpPool::Limits{8, 10s});
    for (int i = 0; i < 3; ++i) {
        pool.post([&] {
            ++heldRunning;
            held.wait();
        });
    }
    ASSERT_TRUE(becomes([&] { return heldRunning == 3; }));

    pool.post([&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(20s), std::future_status::ready);
    EXPECT_EQ(pool.threads(), 4u);
    held.open();
}

TEST(SetUpPool, AtTheLimitTasksWaitInLine) {
    Latch held;
    std::atomic<int> heldRunning{0};
    std::promise<void> ran;
    SetUpPool pool(SetUpPool::Limits{2, 10s});
    for (int i = 0; i < 2; ++i) {
        pool.post([&] {
            ++heldRunning;
            held.wait();
        });
    }
    ASSERT_TRUE(becomes([&] { return heldRunning == 2; }));
    pool.post([&] { ran.set_value(); });
    std::future<void> later = ran.get_future();
    EXPECT_EQ(later.wait_for(200ms), std::future_status::timeout);
    EXPECT_EQ(pool.threads(), 2u);

    held.open();
    EXPECT_EQ(later.wait_for(20s), std::future_status::ready);
}

TEST(SetUpPool, IdleThreadsEndAndComeBackWhenNeeded) {
    std::promise<void> ran[2];
    SetUpPool pool(SetUpPool::Limits{8, 50ms});
    for (int round = 0; round < 2; ++round) {
        pool.post([&ran, round] { ran[round].set_value(); });
        EXPECT_EQ(ran[round].get_future().wait_for(20s), std::future_status::ready);
        EXPECT_TRUE(becomes([&] { return pool.threads() == 0; })) << pool.threads();
    }
}

std::atomic<int> quietCalls{0};

TEST(SetUpPool, GoingQuietIsToldOnceTheLastThreadEnds) {
    quietCalls = 0;
    Latch held;
    SetUpPool pool(SetUpPool::Limits{8, 50ms, [] { ++quietCalls; }});
    std::promise<void> quick;
    pool.post([&held] { held.wait(); });
    pool.post([&quick] { quick.set_value(); });
    EXPECT_EQ(quick.get_future().wait_for(20s), std::future_status::ready);
    // One thread is still busy: the idle one ends, and that is not quiet yet.
    EXPECT_TRUE(becomes([&] { return pool.threads() == 1; })) << pool.threads();
    EXPECT_EQ(quietCalls.load(), 0);
    held.open();
    EXPECT_TRUE(becomes([&] { return quietCalls.load() == 1; })) << quietCalls.load();
    EXPECT_EQ(pool.threads(), 0u);
}

std::atomic<int> touchedQuiet{0};

TEST(SetUpPool, GoesQuietOnlyOnceTouchesStop) {
    touchedQuiet = 0;
    SetUpPool pool(SetUpPool::Limits{8, 300ms, [] { ++touchedQuiet; }});
    // Set-ups done without the pool, more often than its idle life, for
    // three idle lives: one thread watches, and the pool is not quiet yet.
    const auto until = std::chrono::steady_clock::now() + 900ms;
    while (std::chrono::steady_clock::now() < until) {
        pool.touch();
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(touchedQuiet.load(), 0);
    EXPECT_EQ(pool.threads(), 1u);
    EXPECT_TRUE(becomes([&] { return touchedQuiet.load() == 1; })) << touchedQuiet.load();
    EXPECT_EQ(pool.threads(), 0u);
}

// A result that tells on which thread it ended.
struct Tracked {
    std::promise<std::thread::id>* endedOn = nullptr;
    Tracked() = default;
    explicit Tracked(std::promise<std::thread::id>* p) : endedOn(p) {}
    Tracked(Tracked&& other) noexcept : endedOn(std::exchange(other.endedOn, nullptr)) {}
    Tracked& operator=(Tracked&&) = delete;
    ~Tracked() {
        if (endedOn) endedOn->set_value(std::this_thread::get_id());
    }
};

TEST(SetUpPool, GivenUpWaitResumesAtOnceAndTheLateResultEndsOnThePool) {
    using namespace asio::experimental::awaitable_operators;
    Latch begun;
    Latch held;
    std::promise<std::thread::id> endedOn;
    SetUpPool pool(SetUpPool::Limits{8, 10s});
    asio::io_context ioc;
    std::future<std::thread::id> ended = endedOn.get_future();
    // Gives up only once the task has begun, however slowly its thread came.
    asio::steady_timer timer(ioc, 10min);

    auto waiting = [&]() -> asio::awaitable<int> {
        auto work = [&begun, &held, &endedOn] {
            begun.open();
            held.wait();
            return Tracked(&endedOn);
        };
        auto onPool = awaitOnPool(pool, std::move(work));
        auto timedOut = timer.async_wait(asio::as_tuple(asio::use_awaitable));
        auto first = co_await (std::move(onPool) || std::move(timedOut));
        co_return static_cast<int>(first.index());
    };
    std::future<int> which = asio::co_spawn(ioc, waiting(), asio::use_future);
    std::thread givingUp([&] {
        begun.wait();
        asio::post(ioc, [&timer] { timer.expires_at(asio::steady_timer::clock_type::now()); });
    });
    ioc.run();
    givingUp.join();
    // The loop ran out of work while the task was still held: the wait did
    // not stay for it.
    ASSERT_EQ(which.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(which.get(), 1);

    held.open();
    ASSERT_EQ(ended.wait_for(20s), std::future_status::ready);
    EXPECT_NE(ended.get(), std::this_thread::get_id());
}

TEST(SetUpPool, TaskGivenUpBeforeItBeganIsSkipped) {
    using namespace asio::experimental::awaitable_operators;
    Latch held;
    std::atomic<bool> first{false};
    std::atomic<bool> secondRan{false};
    std::promise<void> after;
    SetUpPool pool(SetUpPool::Limits{1, 10s});
    pool.post([&] {
        first = true;
        held.wait();
    });
    ASSERT_TRUE(becomes([&] { return first.load(); }));

    asio::io_context ioc;
    auto waiting = [&]() -> asio::awaitable<void> {
        auto work = [&secondRan] {
            secondRan = true;
            return 0;
        };
        asio::steady_timer timer(ioc, 20ms);
        auto onPool = awaitOnPool(pool, std::move(work));
        auto timedOut = timer.async_wait(asio::as_tuple(asio::use_awaitable));
        co_await (std::move(onPool) || std::move(timedOut));
    };
    asio::co_spawn(ioc, waiting(), asio::detached);
    ioc.run();
    held.open();
    // One more task through the single thread: the given-up one was before it.
    pool.post([&] { after.set_value(); });
    ASSERT_EQ(after.get_future().wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(secondRan);
}

TEST(SetUpPool, ResultAndFailureReachTheAwaitingCoroutineOnItsOwnThread) {
    SetUpPool pool(SetUpPool::Limits{8, 10s});
    asio::io_context ioc;
    const std::thread::id loop = std::this_thread::get_id();
    auto waiting = [&]() -> asio::awaitable<int> {
        std::thread::id workedOn;
        auto work = [&workedOn] {
            workedOn = std::this_thread::get_id();
            return 7;
        };
        // Named, not temporaries of the co_await: g++ 12 mishandles those.
        auto working = awaitOnPool(pool, std::move(work));
        const std::optional<int> value = co_await std::move(working);
        EXPECT_EQ(std::this_thread::get_id(), loop);
        EXPECT_NE(workedOn, loop);
        auto failing = []() -> int { throw std::runtime_error("out of memory"); };
        try {
            auto failed = awaitOnPool(pool, failing);
            co_await std::move(failed);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "out of memory");
        }
        co_return value.value_or(-1);
    };
    std::future<int> result = asio::co_spawn(ioc, waiting(), asio::use_future);
    ioc.run();
    EXPECT_EQ(result.get(), 7);
}

}  // namespace
}  // namespace qelva::runner
