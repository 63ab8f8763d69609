#include "internal/runner/setup_pool.h"

#include "internal/sys/memory.h"
#include "internal/sys/scheduling.h"

#include <system_error>
#include <thread>

namespace qelva::runner {

SetUpPool::SetUpPool(Limits limits) : limits_(limits) {}

SetUpPool::~SetUpPool() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    tasks_.clear();
    wake_.notify_all();
    ended_.wait(lock, [this] { return threads_ == 0; });
}

SetUpPool& SetUpPool::shared() {
    // Quiet after a burst of runs: what the burst's buffers and the set-up
    // threads' arenas left free goes back to the host.
    // A run hands its set-up over and then waits: the thread it wakes should
    // not take the CPU from it before it does.
    static SetUpPool* const pool = new SetUpPool(Limits{
        .onQuiet = sys::ReleaseFreeMemory,
        .onThreadStart = [] { sys::DeferOnWake(); },
    });
    return *pool;
}

std::size_t SetUpPool::threads() const {
    const std::lock_guard lock(mutex_);
    return threads_;
}

void SetUpPool::post(std::function<void()> task) {
    std::unique_lock lock(mutex_);
    tasks_.push_back(std::move(task));
    // Every waiting task has an idle thread on its way to it already. Woken
    // after the lock is let go, so that the thread does not wake only to
    // wait for the lock.
    if (idle_ >= tasks_.size()) {
        lock.unlock();
        wake_.notify_one();
        return;
    }
    if (threads_ >= limits_.maxThreads) return;
    try {
        // Detached: the pool keeps a count, not the threads, so that one held
        // by a set-up that never returns cannot hold whoever ends the pool.
        std::thread([this] { work(); }).detach();
        ++threads_;
        return;
    } catch (const std::system_error&) {
    }
    // Out of threads: a task of the queue is taken later by a thread that
    // exists; with none at all, the caller does it, blocking, rather than
    // leave it waiting for ever.
    if (threads_ > 0) return;
    std::function<void()> mine = std::move(tasks_.back());
    tasks_.pop_back();
    lock.unlock();
    mine();
}

void SetUpPool::touch() {
    const auto now = std::chrono::steady_clock::now();
    const std::lock_guard lock(mutex_);
    touched_ = now;
    if (threads_ > 0 || stopping_) return;
    try {
        std::thread([this] { work(); }).detach();
        ++threads_;
    } catch (const std::system_error&) {
        // Without a thread the agent only misses one release of free memory.
    }
}

void SetUpPool::work() {
    if (limits_.onThreadStart) limits_.onThreadStart();
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        const bool woken =
            wake_.wait_for(lock, limits_.idleLife, [this] { return stopping_ || !tasks_.empty(); });
        --idle_;
        // The last thread waits out the quiet after a touch as well.
        if (!woken && !stopping_ && threads_ == 1 &&
            std::chrono::steady_clock::now() - touched_ < limits_.idleLife) {
            continue;
        }
        if (!woken || stopping_) break;
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        task();
        // Whatever the task left (a child created too late) goes before the
        // lock is taken again.
        task = nullptr;
        lock.lock();
    }
    --threads_;
    // Copied while the pool is sure to exist: once the count is down, a
    // destructor waiting for it may end the pool.
    const auto onQuiet = threads_ == 0 && !stopping_ ? limits_.onQuiet : nullptr;
    ended_.notify_all();
    lock.unlock();
    if (onQuiet) onQuiet();
}

}  // namespace qelva::runner
