#pragma once

// Waiting for what a test has let go of to be gone: a run's child that ends
// and is reaped, descriptors and handles closed on another thread, a held
// creation that goes on. None of it happens at a moment a test can name, so
// the test looks again until it has or the time runs out, and then asserts
// what it sees, which says what was left behind (for every host).

#include <chrono>
#include <thread>

namespace qelva::testing {

// Looks up to `attempts` times, `pause` apart, and once more at the end;
// whether `settled` came true.
template <class Settled>
bool waitSettled(Settled settled, int attempts, std::chrono::milliseconds pause) {
    for (int i = 0; i < attempts; ++i) {
        if (settled()) return true;
        std::this_thread::sleep_for(pause);
    }
    return settled();
}

}  // namespace qelva::testing
