#pragma once

// The host's process interface as the runner needs it, in two halves. The
// set-up half blocks its thread and is called on the set-up pool, never on
// the event loop: find a program (locateProgram), create it with its standard
// streams redirected (createProcess). Where the host can create a child
// without blocking (createWithoutBlocking), the event loop does that itself
// and the pool is not needed. The following half runs on the event loop and
// blocks nothing: follow the child to its end or to its deadline
// (followProcess). One implementation per host, chosen by the build; the
// portable runner sees only this header.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/runner/containment.h"
#include "internal/runner/runner.h"

namespace qelva::runner {

// Monotonic, so that setting the wall clock never moves a deadline.
using Clock = std::chrono::steady_clock;

struct Deadline {
    Clock::time_point at;

    bool passed() const { return Clock::now() >= at; }
};

// `seconds` after `now`, the length held as signed 64-bit nanoseconds. A
// length or a sum that does not fit saturates at the clock's end, so that no
// value can wrap into an early deadline.
Deadline deadlineAfter(Clock::time_point now, std::int64_t seconds);

// A path in the host's own form: bytes on POSIX, UTF-16 on Windows, where a
// file name may hold an unpaired surrogate that no UTF-8 text can carry.
using NativePath = std::filesystem::path::string_type;

struct Command {
    // What the host starts: the full path that locateProgram found.
    NativePath path;
    // The bare name, which the child sees as its own name.
    std::string name;
    // The arguments after the name, each one passed as one argument.
    std::vector<std::string> args;
    // What the run obeys; with killTree the child is created as the head of
    // a process tree that the deadline can end whole (a process group of its
    // own, a job).
    Containment containment;
};

// The full path of a program, or why it cannot be used.
struct Located {
    NativePath path;
    std::optional<RunError> error;
};

// Looks a bare program name up on the search path, reading the environment
// afresh on each call. Blocks: one file system look-up per candidate.
Located locateProgram(std::string_view name);

// A child just created, and the agent's read ends of its standard output and
// standard error pipes; every other handle of its creation is closed. What it
// holds is the host's own (defined beside createProcess); the runner only
// hands it from the set-up pool to followProcess.
//
// Destroyed without having been followed (its run stopped waiting for the
// set-up at the deadline), it ends the child, waits for that end and closes
// the pipes, so that no child and no descriptor outlives its run. That wait
// blocks (briefly: the child is killed first); it happens on the set-up pool,
// or on the loop in the rare case that the set-up and the deadline finish at
// the same moment and the run keeps the deadline's answer.
class StartedProcess {
public:
    struct Host;

    // Defined by the host, where Host is complete.
    StartedProcess() noexcept;
    explicit StartedProcess(std::unique_ptr<Host> host) noexcept;
    StartedProcess(StartedProcess&&) noexcept;
    StartedProcess& operator=(StartedProcess&&) noexcept;
    ~StartedProcess();

    explicit operator bool() const noexcept { return host_ != nullptr; }
    Host& host() noexcept { return *host_; }

private:
    std::unique_ptr<Host> host_;
};

struct Created {
    // Empty when `error` is set; nothing was left running then.
    StartedProcess process;
    std::optional<RunError> error;
};

// Creates the command's process with the null device as standard input, a
// pipe of its own for each of standard output and standard error, and no
// other handle of the agent's. Blocks until the host has created it (on
// Linux, until the child has exec'd or failed to). A script that cannot be
// passed (it holds a NUL) and a creation the host refuses are errors with
// the text "fork/exec <path>: <system message>"; a handle that cannot be
// made names its call ("pipe2: too many open files").
Created createProcess(const Command& command);

// Creates the command's process, as locateProgram and createProcess would
// together, without blocking the calling thread: the child searches the path
// and execs by itself, beside the agent, and why it could not is the error
// of the run that followProcess reports once the child has been reaped.
// On success the command has gone into the process, which keeps it until
// then. Nothing, with the command left as it was, where the host cannot do
// this now; the set-up pool then does the search and the creation.
std::optional<Created> createWithoutBlocking(Command& command);

struct Outcome {
    // Everything read from the child's standard output and standard error,
    // up to the output limit; a kept prefix the limit cut inside a UTF-8
    // sequence ends before that sequence.
    std::string out;
    std::string err;
    // Bytes read past the output limit and not kept (none without a limit).
    std::uint64_t outDropped = 0;
    std::uint64_t errDropped = 0;
    // Empty when the program ended with code 0 and both pipes were read to
    // their end; a failed read is reported here even after a clean exit.
    std::optional<RunError> error;
    // The deadline cut the run short, whatever state the child was in.
    bool deadlineEnded = false;
};

// What a run holds until its process has ended, not only until its answer:
// a child that outlives its deadline's kill keeps it alive until it is
// reaped. Empty: nothing.
using RunHold = std::shared_ptr<void>;

// Waits side by side for the child's end, end of file on both pipes, and the
// deadline. At the deadline the direct child is terminated and what the pipes
// already hold is taken without waiting for end of file, which a process the
// script left behind may hold off for ever. Of each stream `maxOutput` bytes
// are kept (all without a limit), the rest read and counted. On return the
// child has been reaped and every descriptor of the run is closed, except
// where the child outlived its deadline's kill by a moment (kEndGrace,
// follow.h): the run answers at its deadline all the same, and the child is
// followed on the loop until it ends, holding `held` and the descriptors it
// still needs.
//
// Await it on a strand: the side-by-side waits of one run signal one another.
// Written once, in follow.h; each host's host child file defines it.
boost::asio::awaitable<Outcome> followProcess(StartedProcess process, Deadline deadline,
                                              std::optional<std::size_t> maxOutput, RunHold held = {});

// Tests only: called on the set-up pool with each command about to be
// created, after the search and the deadline's check, so that a test can make
// the creation as slow as a hung file system or a virus scanner would. None
// in the agent.
using CreationHook = void (*)(const Command& command);
void SetCreationHookForTesting(CreationHook hook);

// Tests only: called on the loop with each run's deadline once the run has
// its outcome and before the outcome is judged, so that a test can make an
// outcome arrive after the deadline without the deadline's timer having
// ended the run. None in the agent.
using OutcomeHook = void (*)(const Deadline& deadline);
void SetOutcomeHookForTesting(OutcomeHook hook);

}  // namespace qelva::runner
