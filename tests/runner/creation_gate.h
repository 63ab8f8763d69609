#pragma once

// Holds the creation of chosen runs' processes on the set-up pool, as a hung
// file system or a virus scanner would, until the test lets them go.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>

#include "internal/runner/process.h"

namespace qelva::runner {

class CreationGate {
public:
    // Holds every command whose script contains `marker`. A creation held
    // longer than `bound` goes on by itself and is counted as expired, so
    // that a broken runner fails the test instead of hanging it.
    explicit CreationGate(std::string marker, std::chrono::seconds bound = std::chrono::seconds(30)) {
        State& s = state();
        const std::lock_guard lock(s.mutex);
        s.marker = std::move(marker);
        s.bound = bound;
        s.open = false;
        s.held = 0;
        s.passed = 0;
        s.expired = false;
        SetCreationHookForTesting(&hook);
    }
    CreationGate(const CreationGate&) = delete;
    CreationGate& operator=(const CreationGate&) = delete;
    ~CreationGate() {
        open();
        State& s = state();
        std::unique_lock lock(s.mutex);
        s.changed.wait(lock, [&] { return s.held == 0; });
        SetCreationHookForTesting(nullptr);
    }

    // Whether `n` creations are being held at once within `limit`.
    bool waitHeld(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) {
        State& s = state();
        std::unique_lock lock(s.mutex);
        return s.changed.wait_for(lock, limit, [&] { return s.held >= n; });
    }

    void open() {
        State& s = state();
        const std::lock_guard lock(s.mutex);
        s.open = true;
        s.changed.notify_all();
    }

    // Whether a held creation gave up waiting for open().
    bool expired() const {
        State& s = state();
        const std::lock_guard lock(s.mutex);
        return s.expired;
    }

    // Held creations that have gone on to create their process.
    std::size_t passed() const {
        State& s = state();
        const std::lock_guard lock(s.mutex);
        return s.passed;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::string marker;
        std::chrono::seconds bound{30};
        bool open = true;
        std::size_t held = 0;
        std::size_t passed = 0;
        bool expired = false;
    };

    static State& state() {
        static State s;
        return s;
    }

    static void hook(const Command& command) {
        State& s = state();
        std::unique_lock lock(s.mutex);
        if (command.args.empty() || command.args.back().find(s.marker) == std::string::npos) return;
        ++s.held;
        s.changed.notify_all();
        if (!s.changed.wait_for(lock, s.bound, [&] { return s.open; })) s.expired = true;
        --s.held;
        ++s.passed;
        s.changed.notify_all();
    }
};

}  // namespace qelva::runner
