#include "internal/runner/run_slots.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>
#include <variant>

namespace qelva::runner {

namespace asio = boost::asio;

void RunSlots::Token::reset() {
    if (const std::shared_ptr<RunSlots> slots = std::move(slots_)) slots->release();
    slots_.reset();
}

RunSlots::RunSlots(std::size_t capacity) : capacity_(capacity) {}

std::size_t RunSlots::held() const {
    const std::lock_guard lock(mutex_);
    return held_;
}

std::size_t RunSlots::waiting() const {
    const std::lock_guard lock(mutex_);
    return waiters_.size();
}

void RunSlots::release() {
    std::shared_ptr<Waiter> next;
    {
        const std::lock_guard lock(mutex_);
        if (waiters_.empty()) {
            --held_;
            return;
        }
        // Handed straight on: a run that asks now cannot overtake the line.
        next = std::move(waiters_.front());
        waiters_.pop_front();
        next->granted = true;
    }
    // The timer belongs to the waiter's loop, which may be another thread's.
    asio::post(next->wake.get_executor(), [next] { next->wake.cancel(); });
}

asio::awaitable<std::optional<RunSlots::Token>> RunSlots::acquire(std::chrono::steady_clock::time_point deadline) {
    using namespace asio::experimental::awaitable_operators;
    const auto executor = co_await asio::this_coro::executor;
    auto waiter = std::make_shared<Waiter>(asio::steady_timer(executor, asio::steady_timer::time_point::max()));
    {
        const std::lock_guard lock(mutex_);
        if (held_ < capacity_ && waiters_.empty()) {
            ++held_;
            co_return Token(shared_from_this());
        }
        waiters_.push_back(waiter);
    }

    // (Named, not temporaries of the co_await: g++ 12 mishandles those.)
    asio::steady_timer timer(executor, deadline);
    auto handedOver = waiter->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    auto deadlinePassed = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await (std::move(handedOver) || std::move(deadlinePassed));

    bool granted = false;
    {
        const std::lock_guard lock(mutex_);
        granted = waiter->granted;
        if (!granted) waiters_.erase(std::find(waiters_.begin(), waiters_.end(), waiter));
    }
    // Handed over as the deadline passed: the slot is this run's, and it
    // starts if its deadline allows; the runner looks at that next.
    if (granted) co_return Token(shared_from_this());
    co_return std::nullopt;
}

}  // namespace qelva::runner
