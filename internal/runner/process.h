#pragma once

// The host's process interface as the runner needs it: find a program, start
// it with its standard streams redirected, follow it to its end or to its
// deadline. One implementation per host, chosen by the build; the portable
// runner sees only this header.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
};

// The full path of a program, or why it cannot be used.
struct Located {
    NativePath path;
    std::optional<RunError> error;
};

// Looks a bare program name up on the search path, reading the environment
// afresh on each call.
Located locateProgram(std::string_view name);

struct Outcome {
    // Everything read from the child's standard output and standard error.
    std::string out;
    std::string err;
    // Empty when the program ended with code 0 and both pipes were read to
    // their end; a failed read is reported here even after a clean exit.
    std::optional<RunError> error;
    // The deadline cut the run short, whatever state the child was in.
    bool deadlineEnded = false;
};

// Starts the command with the null device as standard input and a pipe of its
// own for each of standard output and standard error, then waits side by side
// for the child's end, end of file on both pipes, and the deadline. At the
// deadline the direct child is terminated and what the pipes already hold is
// taken without waiting for end of file, which a process the script left
// behind may hold off for ever. On return the child has been reaped and every
// descriptor of the run is closed.
//
// Await it on a strand: the side-by-side waits of one run signal one another.
boost::asio::awaitable<Outcome> runCommand(Command command, Deadline deadline);

}  // namespace qelva::runner
