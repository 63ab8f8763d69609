#pragma once

// The agent's own state in the Prometheus text format (0.0.4), for
// GET /metrics. Counting is relaxed atomics only, so that a run pays a few
// increments; the text is built when scraped.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qelva::runner {
class RunSlots;
}

namespace qelva::agent {

class Metrics {
public:
    // `version` as --version prints it ("1.2.3" or "1.2.3 (abc123)"); `slots`
    // the run policy's bound, none when runs are not bounded.
    Metrics(std::string_view version, std::shared_ptr<runner::RunSlots> slots);
    Metrics(const Metrics&) = delete;
    Metrics& operator=(const Metrics&) = delete;

    // A valid request about to run, with its (validated) shell.
    void RunStarted(std::string_view shell);
    // The run's end: its status as the runner reported it.
    void RunFinished(std::string_view shell, std::string_view status, std::chrono::steady_clock::duration took,
                     std::uint64_t keptBytes, std::uint64_t droppedBytes);
    // A script the list refused.
    void RunRefused();

    // The exposition, every family with its HELP and TYPE.
    std::string Text() const;

    static constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

    // The histogram's upper bounds in seconds, 10 ms to 1 h.
    static constexpr double kBuckets[] = {0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1,    2.5,
                                          5,    10,    30,   60,  300,  900, 1800, 3600};
    static constexpr std::size_t kShells = 2;
    static constexpr std::size_t kStatuses = 3;
    static constexpr std::size_t kBucketCount = std::size(kBuckets);

private:
    struct PerShell {
        std::atomic<std::uint64_t> started{0};
        std::atomic<std::uint64_t> finished[kStatuses] = {};
        // Not cumulative: a run adds to its own bucket only; the text sums.
        // The last counts the runs beyond the largest bound.
        std::atomic<std::uint64_t> buckets[kBucketCount + 1] = {};
        std::atomic<std::uint64_t> microseconds{0};
    };

    std::string version_;
    std::string commit_;
    std::shared_ptr<runner::RunSlots> slots_;
    PerShell shells_[kShells];
    std::atomic<std::int64_t> inProgress_{0};
    std::atomic<std::uint64_t> refused_{0};
    std::atomic<std::uint64_t> keptBytes_{0};
    std::atomic<std::uint64_t> droppedBytes_{0};
};

}  // namespace qelva::agent
