#pragma once

// What the Linux pieces of the process layer share. Only the files of that
// layer include this; the runner sees process.h alone.
//
//   process_posix.cpp       this header's helpers, the clone both cloning ways
//                           share, and createProcess: the vfork-like clone,
//                           else posix_spawn (on the set-up pool)
//   search_posix.cpp        the PATH search: the agent's own (locateProgram)
//                           and the list a child searches for itself
//   spawn_clone_posix.cpp   the vfork-like clone
//   spawn_library_posix.cpp posix_spawn, where the clone is unavailable
//   spawn_beside_posix.cpp  the child created beside the serving thread
//                           (createWithoutBlocking)
//   child_posix.cpp         the code a cloned child runs until exec, alone
//   host_child_posix.cpp    the child as followProcess (follow.h) sees it
//   run_groups_posix.cpp    the runs' process groups, and the agent's end
//   control_groups_posix.cpp the runs' control groups, where they can be had

#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/runner/child_posix.h"
#include "internal/runner/containment.h"
#include "internal/runner/control_groups_posix.h"
#include "internal/runner/process.h"
#include "internal/runner/run_groups_posix.h"
#include "internal/sys/unique_fd.h"

namespace qelva::runner::posix {

using Fd = sys::UniqueFd;

struct Pipe {
    Fd read;
    Fd write;
};

// "fork/exec <path>: <system message>".
RunError startFailure(std::string_view path, int err);
inline RunError startFailure(const Command& command, int err) { return startFailure(command.path, err); }

// The search's two failures, in the words of both searches: the agent's own
// (locateProgram) and the one a child makes for itself (BesideChild).
inline constexpr std::string_view kNotFoundReason = "executable file not found in $PATH";
inline constexpr std::string_view kRelativeReason = "cannot run executable found relative to current directory";
RunError searchFailure(std::string_view name, std::string_view reason);

RunError nullFailure(int err);

// A descriptor numbered 0, 1 or 2 (the agent was started with one of its own
// standard descriptors closed) would be overwritten in the child by an earlier
// dup2 of the spawn before its own turn came. 0, or the system's error code.
int liftAboveStandard(Fd& fd);

// Both ends close-on-exec and above the standard numbers. 0, or the error.
int makePipe(Pipe& pipe);

using CloneFunction = int (*)(int (*)(void*), void*, int, void*, ...);

// The C library's clone, or null where it cannot be had.
CloneFunction libraryClone();

// Clones childMain onto `stackTop` with the agent's memory and a pidfd, plus
// `flags`. The child's pid, or -1 and `err`.
pid_t cloneChild(CloneFunction clone, unsigned char* stackTop, int flags, ChildPlan& plan, int& pidfd, int& err);

// Set once a clone or a call its child needs proved missing or refused: both
// cloning ways are then unavailable for the rest of the agent's life.
extern std::atomic<bool> cloneUnavailable;

// The errors that mean a kernel or sandbox without the call, not a failure
// of this one creation.
inline bool isUnavailable(int err) { return err == ENOSYS || err == EINVAL || err == EPERM; }

// Every candidate of the search for `name` (full names in search order, each
// ended by a NUL in `names`), for a child to try in turn.
void listCandidates(std::string_view name, std::string& names, std::vector<const char*>& candidates);

// The vfork-like clone: the child on this thread's stack, this thread asleep
// until it has exec'd or failed. Nothing with `pid` negative when this way is
// unavailable.
std::optional<RunError> spawnByClone(const Command& command, char* const* argv, int outWrite, int errWrite,
                                    int controlGroup, pid_t& pid, Fd& pidfd);

// The same child through posix_spawn.
std::optional<RunError> spawnByPosixSpawn(const Command& command, char* const* argv, int outWrite, int errWrite,
                                         pid_t& pid);

// A child that runs beside the thread that created it until exec, and
// everything it reads meanwhile: the plan, the command, the candidates of its
// search and the stack it runs on. Owned until the child has been reaped;
// freed earlier, it would be memory the child still writes to.
struct BesideChild {
    ChildPlan plan;
    Command command;
    // The candidates' full names, each ended by a NUL, and where each begins.
    std::string names;
    std::vector<const char*> candidates;
    std::vector<char*> argv;
    // Left as it comes (made for overwrite): the child uses what it needs.
    alignas(16) unsigned char stack[16 * 1024];

    // Why the child did not exec, once it has been reaped.
    std::optional<RunError> failure() const;
};

}  // namespace qelva::runner::posix

namespace qelva::runner {

namespace posix {

// With the kill-tree setting, the child's group is made by the agent too, at
// once, whether or not the child has come to it yet (after its exec the child
// has, and the call fails harmlessly): the group then exists from here on,
// and the child is enrolled, under groups::holdCreationIfContained, before
// the agent's end can look. Its number stays this run's by the group
// leader's rule (HostChild::release, host_child_posix.cpp).
void formGroup(StartedProcess::Host& host);

// With the kill-tree setting where control groups can be had, the run's
// group, made (and enrolled) before the child; none otherwise, or where it
// cannot be made now: the process group alone then contains the run.
std::unique_ptr<cgroups::Group> runControlGroup(bool killTree);

}  // namespace posix

// The child from its creation until followProcess takes it.
struct StartedProcess::Host {
    pid_t pid = -1;
    posix::Fd pidfd;
    posix::Pipe out;
    posix::Pipe err;
    // Set when the child ran beside the agent: kept until it is reaped.
    std::unique_ptr<posix::BesideChild> beside;
    // The child's own process group, with the kill-tree setting.
    groups::Enrolment group;
    // The run's control group, the child already inside it.
    std::unique_ptr<cgroups::Group> controlGroup;

    Host() = default;
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;
    // Never followed: its run has already answered. Killed, then out of the
    // enrolment and reaped, in the group leader's order (HostChild::release),
    // so that neither a running script nor a zombie is left; the pipes close
    // after it.
    ~Host();
};

}  // namespace qelva::runner
