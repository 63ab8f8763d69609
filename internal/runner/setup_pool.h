#pragma once

// The threads on which the part of a run that can block its thread is done:
// the program search (a stat per search path entry, which a hung network file
// system holds for as long as it hangs) and the creation of the process
// (posix_spawn holds its caller until the child has exec'd; CreateProcessW can
// take seconds under a virus scanner). The event loop's threads only await
// it, so a slow set-up delays its own run and nothing else.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace qelva::runner {

// Threads are started when a task finds none idle, up to a limit, and end
// after a while with nothing to do, so an agent at rest holds none. A set-up
// that hangs holds one thread; new tasks get the others, or new ones. Only
// when every thread of the limit is held do tasks wait in line, and their
// runs then end at their deadlines: a search path that hangs for every run
// costs a bounded number of threads, not one per request for as long as the
// hang lasts.
class SetUpPool {
public:
    struct Limits {
        std::size_t maxThreads = 64;
        std::chrono::milliseconds idleLife{5000};
        // Called on the last thread as it ends, once no set-up has come for
        // `idleLife`: the moment the agent has gone quiet.
        void (*onQuiet)() = nullptr;
        // Called on each thread as it starts, before its first task.
        void (*onThreadStart)() = nullptr;
    };

    explicit SetUpPool(Limits limits);
    SetUpPool(const SetUpPool&) = delete;
    SetUpPool& operator=(const SetUpPool&) = delete;
    // Waits for the tasks that are running; tasks not yet begun are dropped.
    ~SetUpPool();

    // Runs the task on a pool thread. When no thread can be started at all,
    // the task runs on the caller's thread rather than never.
    void post(std::function<void()> task);

    // Tells the pool of a set-up done without it (a child created on the
    // event loop), so that the pool goes quiet only `idleLife` after the last
    // set-up of either kind. Starts one thread to watch for that moment when
    // none is left; otherwise it wakes no one.
    void touch();

    // Threads that exist now, busy or idle.
    std::size_t threads() const;

    // The agent's pool, made on first use and never destroyed: its threads
    // may be held by a set-up that never returns, which process exit must not
    // wait for.
    static SetUpPool& shared();

private:
    void work();

    const Limits limits_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable ended_;
    std::deque<std::function<void()>> tasks_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    std::chrono::steady_clock::time_point touched_{};
    bool stopping_ = false;
};

namespace detail {

// One awaited task: exactly one of the pool's thread (finished) and the
// awaiting side (given up) completes the handler, whichever comes first.
template <class Result, class Handler>
struct PoolWait {
    using Executor = boost::asio::associated_executor_t<Handler>;

    std::mutex mutex;
    bool completed = false;
    std::optional<Handler> handler;
    std::optional<boost::asio::executor_work_guard<Executor>> busy;

    // Called with `lock` held and nothing completed yet. The completion is
    // posted with the lock still held, and the posted function takes the lock
    // before anything else: the loop cannot run it, run out of work and be
    // destroyed while a pool thread is still inside post (which signals the
    // loop after it has queued the function). The work guard goes along and
    // is released on the loop: released on a pool thread, the release's own
    // wake-up of the loop would race the loop's end the same way.
    static void complete(const std::shared_ptr<PoolWait>& self, std::unique_lock<std::mutex>& lock,
                         std::exception_ptr failure, std::optional<Result> result) {
        self->completed = true;
        {
            Handler h = std::move(*self->handler);
            self->handler.reset();
            auto guard = std::move(*self->busy);
            self->busy.reset();
            const Executor executor = guard.get_executor();
            // On the awaiting side's own executor, where its cancellation
            // slot may be touched.
            // The failure moves along too: a reference left on the pool's
            // thread could be the last one, freeing the exception there after
            // the loop has read it, an order the sanitizer cannot see through
            // the library's reference count.
            boost::asio::post(executor, [self, h = std::move(h), guard = std::move(guard),
                                         failure = std::move(failure), result = std::move(result)]() mutable {
                { const std::lock_guard posted(self->mutex); }
                boost::asio::get_associated_cancellation_slot(h).clear();
                std::move(h)(std::move(failure), std::move(result));
            });
        }
        lock.unlock();
    }
};

}  // namespace detail

// Runs `work` on the pool and resumes the awaiting coroutine on its own
// executor with what it returned (an exception it threw is rethrown there).
// Cancelled first (the run's deadline passed), the coroutine resumes at once
// with nothing; the work is then skipped if it has not begun, and otherwise
// what it returns is destroyed on the pool's thread, where the destructor may
// block: a child created too late is ended and waited for there.
template <class Work>
boost::asio::awaitable<std::optional<std::invoke_result_t<Work&>>> awaitOnPool(SetUpPool& pool, Work work) {
    namespace asio = boost::asio;
    using Result = std::invoke_result_t<Work&>;
    return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, std::optional<Result>)>(
        [&pool](auto handler, Work work) {
            using Wait = detail::PoolWait<Result, decltype(handler)>;
            auto wait = std::make_shared<Wait>();
            // Keeps the loop running while the only thing left is this task.
            wait->busy.emplace(asio::get_associated_executor(handler));
            auto slot = asio::get_associated_cancellation_slot(handler);
            wait->handler.emplace(std::move(handler));
            if (slot.is_connected()) {
                slot.assign([wait](asio::cancellation_type type) {
                    if (type == asio::cancellation_type::none) return;
                    std::unique_lock lock(wait->mutex);
                    if (!wait->completed) Wait::complete(wait, lock, nullptr, std::nullopt);
                });
            }
            pool.post([wait, work = std::move(work)]() mutable {
                {
                    const std::lock_guard lock(wait->mutex);
                    if (wait->completed) return;
                }
                std::optional<Result> result;
                std::exception_ptr failure;
                try {
                    result.emplace(work());
                } catch (...) {
                    failure = std::current_exception();
                }
                std::unique_lock lock(wait->mutex);
                if (wait->completed) {
                    // Given up meanwhile: `result` ends here, on this thread.
                    lock.unlock();
                    return;
                }
                Wait::complete(wait, lock, std::move(failure), std::move(result));
            });
        },
        asio::use_awaitable, std::move(work));
}

}  // namespace qelva::runner
