#pragma once

// How many scripts may run at once. A run takes a slot before its program is
// located and holds it, as a token, until its process has ended; a run that
// finds every slot taken waits in line, first come first served, until a
// slot is handed to it or its own deadline passes.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace qelva::runner {

class RunSlots : public std::enable_shared_from_this<RunSlots> {
public:
    // A slot held. Whoever holds it may move it on (a run followed past its
    // reply keeps it); when the last holder lets go the slot goes to the
    // first waiter, woken on its own executor.
    class Token {
    public:
        Token() = default;
        Token(Token&& other) noexcept = default;
        Token& operator=(Token&& other) noexcept {
            if (this != &other) {
                reset();
                slots_ = std::move(other.slots_);
            }
            return *this;
        }
        Token(const Token&) = delete;
        Token& operator=(const Token&) = delete;
        ~Token() { reset(); }

        explicit operator bool() const { return slots_ != nullptr; }
        void reset();

    private:
        friend class RunSlots;
        explicit Token(std::shared_ptr<RunSlots> slots) : slots_(std::move(slots)) {}
        std::shared_ptr<RunSlots> slots_;
    };

    // Made shared (the tokens keep it alive): use make_shared.
    explicit RunSlots(std::size_t capacity);
    RunSlots(const RunSlots&) = delete;
    RunSlots& operator=(const RunSlots&) = delete;

    std::size_t capacity() const { return capacity_; }
    // Slots held now.
    std::size_t held() const;
    // Runs in line for a slot now.
    std::size_t waiting() const;

    // A slot, at once or in turn; nothing when `deadline` passes first.
    // Awaited on an executor that runs one handler at a time.
    boost::asio::awaitable<std::optional<Token>> acquire(std::chrono::steady_clock::time_point deadline);

private:
    struct Waiter {
        explicit Waiter(boost::asio::steady_timer timer) : wake(std::move(timer)) {}
        // Never expires by itself: cancelled, on the waiter's own executor,
        // when the slot is handed over.
        boost::asio::steady_timer wake;
        bool granted = false;
    };

    void release();

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::size_t held_ = 0;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace qelva::runner
