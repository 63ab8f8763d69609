#pragma once

// Containing runs, beyond what the contract asks: ending a timed-out script's
// whole process tree, and bounding what a run's output can cost. Both are off
// unless the operator sets them, and then hold for every run of the agent's
// life.

#include <cstddef>
#include <optional>

namespace qelva::runner {

struct Containment {
    // At the deadline everything the script started is ended, not only the
    // shell; so is every running script's tree when the agent itself is
    // ended from outside.
    bool killTree = false;
    // Bytes of standard output, and as many of standard error, kept per run;
    // the rest is read and dropped. None: no limit.
    std::optional<std::size_t> maxOutput;

    friend bool operator==(const Containment&, const Containment&) = default;
};

// Made once at start-up, before the first run; tests set it around their
// runs, with no run in flight.
void SetContainment(const Containment& containment);

// With killTree: the agent, ended from outside, first ends every running
// script's tree. POSIX: SIGTERM, SIGINT and SIGHUP are watched by a thread of
// their own; the agent then ends as that signal would have ended it. Called
// once at start-up, before any other thread starts (the signals are blocked
// in the calling thread and every thread it starts later). Windows: nothing
// to do, each run's job is closed, and so ended, with the agent's process.
void EndTreesWithAgent();

// What every run reads.
const Containment& CurrentContainment();

}  // namespace qelva::runner
