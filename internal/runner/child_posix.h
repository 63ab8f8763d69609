#pragma once

// The child's side of a clone that shares the agent's memory until exec: what
// it is told, and the one function it runs. Its code lives alone in
// child_posix.cpp, built with flags of its own (no stack protector, sanitizer
// or instrumentation), since it runs on a borrowed stack beside, or instead
// of, a thread of the agent's: it may neither allocate, nor take a lock, nor
// touch errno or any thread-local state, nor call anything outside its file.

#include <cstddef>

namespace qelva::runner::posix {

// Prepared before the clone. The child's failure comes back in `step` and
// `error` (and `found`), which the agent reads once the child can no longer
// write them: after a vfork-like clone has returned, or after reaping a child
// that ran beside the agent.
struct ChildPlan {
    enum Step : int { None, NotFound, Relative, Policy, OpenNull, Redirect, CloseRest, Group, Exec, ControlGroup };

    // The program to exec; or, when null, the first executable of
    // `candidates` (full names in search order), found by the child itself.
    const char* path = nullptr;
    const char* const* candidates = nullptr;
    std::size_t candidateCount = 0;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    int outWrite = -1;
    int errWrite = -1;
    // The creating thread runs under a policy of its own, which the child
    // would inherit; the script gets the agent's ordinary one.
    bool ordinaryPolicy = false;
    // The soft descriptor limit the script gets, or 0 for the agent's own:
    // the agent raised its own for itself, not for the scripts.
    unsigned long long fileLimit = 0;
    // The child leads a process group of its own, which the deadline ends
    // whole (the kill-tree setting).
    bool ownGroup = false;
    // The run's control group's cgroup.procs, or -1: the child moves itself
    // in before anything else, so that nothing it starts is ever outside.
    int controlGroup = -1;
    Step step = None;
    int error = 0;
    // The candidate the child took, once its search has found one.
    std::size_t found = 0;
};

// The cloned child's whole life: `plan` is its ChildPlan. Returns only
// through exec or the end of the child.
int childMain(void* plan);

#if defined(__x86_64__)
// childMain makes its system calls itself, so it may run beside the agent's
// thread: creation can leave the set-up pool.
inline constexpr bool kChildRunsBeside = true;
#else
// childMain goes through the C library's syscall(), whose errno is the
// suspended thread's: only a vfork-like child may run it.
inline constexpr bool kChildRunsBeside = false;
#endif

}  // namespace qelva::runner::posix
