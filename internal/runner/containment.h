#pragma once

// Containing runs, beyond what the contract asks: ending a timed-out script's
// whole process tree, and bounding what a run's output can cost. Both are off
// unless the operator sets them. Each run obeys the value it is handed (see
// Execute); the agent hands every run the one it read at start-up.

#include <cstddef>
#include <optional>
#include <string>

#include "internal/error/error.h"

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

// With killTree: the agent, ended from outside, first ends every running
// script's tree. POSIX: SIGTERM, SIGINT and SIGHUP are watched by a thread of
// their own; the agent then ends as that signal would have ended it. Called
// once at start-up, before any other thread starts (the signals are blocked
// in the calling thread and every thread it starts later). Windows: nothing
// to do, each run's job is closed, and so ended, with the agent's process.
// Fails only when the watching thread cannot be started; the signals are
// then left as they were.
Result<> EndTreesWithAgent();

// With killTree, called once at start-up before any run and before
// EndTreesWithAgent: the form the trees take. Linux: a control group per run
// where the agent can create them below its own (it then moves itself into a
// leaf of its own, `agent`), else process groups; the text says which, and
// for the fallback why, for one start-up line. Windows: job objects always,
// and no text.
std::string PrepareTrees();

}  // namespace qelva::runner
