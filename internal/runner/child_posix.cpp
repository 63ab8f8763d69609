// The code a cloned child runs between the clone and exec, alone in its file.
// It shares the agent's memory and runs on a borrowed stack, beside a thread
// of the agent's or instead of one: raw system calls only, no errno, no
// thread-local state, no call outside this file. The build compiles this file
// with an explicit command line of its own (no stack protector, no sanitizer,
// no coverage or profiling instrumentation, a bound on stack use), and a test
// disassembles the object to hold it to that.

#include "internal/runner/child_posix.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <type_traits>

#if !defined(__x86_64__)
#include <cerrno>
#endif

namespace qelva::runner::posix {

namespace {

#if defined(__x86_64__)
// The system call without the C library: the result, or minus the error.
__attribute__((always_inline)) inline long childCall(long number, long a = 0, long b = 0, long c = 0, long d = 0) {
    long result;
    register long fourth __asm__("r10") = d;
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "a"(number), "D"(a), "S"(b), "d"(c), "r"(fourth)
                     : "rcx", "r11", "memory");
    return result;
}
#else
// Only a vfork-like child uses this; its errno is the suspended thread's.
__attribute__((always_inline)) inline long childCall(long number, long a = 0, long b = 0, long c = 0, long d = 0) {
    const long result = ::syscall(number, a, b, c, d);
    return result < 0 ? -errno : result;
}
#endif

template <class T>
__attribute__((always_inline)) inline long arg(T value) {
    if constexpr (std::is_pointer_v<T>) {
        return reinterpret_cast<long>(value);
    } else {
        return static_cast<long>(value);
    }
}

int childFailed(ChildPlan& plan, ChildPlan::Step step, long result) {
    plan.error = static_cast<int>(-result);
    plan.step = step;
    childCall(SYS_exit_group, 127);
    return 127;
}

// The first candidate that is an executable file, as the agent's own search
// would take it (see locateProgram), or nothing.
const char* childSearch(ChildPlan& plan) {
    for (std::size_t i = 0; i < plan.candidateCount; ++i) {
        struct stat st;
        const char* candidate = plan.candidates[i];
        if (childCall(SYS_newfstatat, AT_FDCWD, arg(candidate), arg(&st), 0) != 0) continue;
        if (S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0) continue;
        plan.found = i;
        return candidate;
    }
    return nullptr;
}

}  // namespace

int childMain(void* argument) {
    ChildPlan& plan = *static_cast<ChildPlan*>(argument);
    // Every signal back to its default. Caught ones would be reset by exec,
    // but the agent ignores SIGPIPE, an ignored signal stays ignored across
    // exec, and a pipeline in the script would see EPIPE errors instead of
    // ending quietly. An all-zero kernel sigaction is SIG_DFL, no flags and
    // an empty mask, whatever the architecture's field order.
    const unsigned long byDefault[4] = {};
    for (int signal = 1; signal < 65; ++signal) {
        if (signal != SIGKILL && signal != SIGSTOP) childCall(SYS_rt_sigaction, signal, arg(byDefault), 0, 8);
    }
    long rc = 0;
    // First of all, before the child can start anything that the group's
    // end should reach.
    if (plan.ownGroup && (rc = childCall(SYS_setpgid, 0, 0)) < 0) return childFailed(plan, ChildPlan::Group, rc);
    if (plan.controlGroup >= 0 && (rc = childCall(SYS_write, plan.controlGroup, arg("0"), 1)) != 1) {
        return childFailed(plan, ChildPlan::ControlGroup, rc < 0 ? rc : -5 /* EIO */);
    }
    if (plan.ordinaryPolicy) {
        const sched_param priority{};
        rc = childCall(SYS_sched_setscheduler, 0, SCHED_OTHER, arg(&priority));
        if (rc < 0) return childFailed(plan, ChildPlan::Policy, rc);
    }
    // Standard input is the null device; opened here, where the lowest free
    // number may be 0 itself when the agent has none.
    const long null = childCall(SYS_openat, AT_FDCWD, arg("/dev/null"), O_RDONLY);
    if (null < 0) return childFailed(plan, ChildPlan::OpenNull, null);
    if (null != STDIN_FILENO && (rc = childCall(SYS_dup3, null, STDIN_FILENO, 0)) < 0) {
        return childFailed(plan, ChildPlan::Redirect, rc);
    }
    if ((rc = childCall(SYS_dup3, plan.outWrite, STDOUT_FILENO, 0)) < 0) {
        return childFailed(plan, ChildPlan::Redirect, rc);
    }
    if ((rc = childCall(SYS_dup3, plan.errWrite, STDERR_FILENO, 0)) < 0) {
        return childFailed(plan, ChildPlan::Redirect, rc);
    }
    // Close-on-exec guards only the descriptors the agent opens itself; this
    // also shuts out any that a library opened without it. A script that
    // leaves a process behind must never keep the listening socket, a
    // connection or another run's pipe open.
    if ((rc = childCall(SYS_close_range, STDERR_FILENO + 1, ~0U, 0)) < 0) {
        return childFailed(plan, ChildPlan::CloseRest, rc);
    }
    // Only now, holding nothing of the agent's, may the child wait: a search
    // held up by a hung file system must not hold another run's pipes, a
    // client's connection or the listening socket meanwhile.
    const char* path = plan.path;
    if (path == nullptr) {
        path = childSearch(plan);
        if (path == nullptr) return childFailed(plan, ChildPlan::NotFound, 0);
        // A program found through the current directory is whatever the
        // directory the agent happens to run in holds, not the host's shell.
        if (path[0] != '/') return childFailed(plan, ChildPlan::Relative, 0);
    }
    if (plan.fileLimit != 0) {
        // The kernel's own form of a limit. Only ever lowered, the hard
        // limit kept: a limit someone lowered on the agent since stays. Should
        // either call fail, the script runs with the agent's limit, as it
        // would where this cannot be done.
        struct {
            unsigned long long soft;
            unsigned long long hard;
        } limit{};
        if (childCall(SYS_prlimit64, 0, RLIMIT_NOFILE, 0, arg(&limit)) == 0 && plan.fileLimit < limit.soft) {
            limit.soft = plan.fileLimit;
            childCall(SYS_prlimit64, 0, RLIMIT_NOFILE, arg(&limit), 0);
        }
    }
    // A signal mask is inherited across exec, and the agent's thread blocked
    // everything for the clone.
    const unsigned long none = 0;
    childCall(SYS_rt_sigprocmask, SIG_SETMASK, arg(&none), 0, 8);
    rc = childCall(SYS_execve, arg(path), arg(plan.argv), arg(plan.envp));
    return childFailed(plan, ChildPlan::Exec, rc);
}

}  // namespace qelva::runner::posix
