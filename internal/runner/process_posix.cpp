// The process interface on Linux: a PATH search and a vfork-like clone (or
// posix_spawn where the kernel lacks what that needs) with exactly the three
// standard descriptors (on the set-up pool), then the child's end (through a
// pidfd), its two pipes and the deadline awaited side by side on the event
// loop.

#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/runner/containment.h"
#include "internal/runner/drain.h"
#include "internal/runner/process.h"
#include "internal/runner/run_groups_posix.h"
#include "internal/sys/error_text.h"
#include "internal/sys/scheduling.h"
#include "internal/sys/unique_fd.h"
#include "internal/text/case.h"

namespace qelva::runner {

namespace asio = boost::asio;
using asio::posix::stream_descriptor;
using boost::system::error_code;

namespace {

RunError startFailure(std::string_view path, int err) {
    return RunError::failed("fork/exec " + std::string(path) + ": " + sys::ErrorText(err));
}

RunError startFailure(const Command& command, int err) { return startFailure(command.path, err); }

// The search's two failures, in the words of both searches: the agent's own
// (locateProgram) and the one a child makes for itself (BesideChild).
constexpr std::string_view kNotFoundReason = "executable file not found in $PATH";
constexpr std::string_view kRelativeReason = "cannot run executable found relative to current directory";

RunError searchFailure(std::string_view name, std::string_view reason) {
    return RunError::failed("exec: \"" + std::string(name) + "\": " + std::string(reason));
}

using Fd = sys::UniqueFd;

// A descriptor numbered 0, 1 or 2 (the agent was started with one of its own
// standard descriptors closed) would be overwritten in the child by an earlier
// dup2 of the spawn before its own turn came.
int liftAboveStandard(Fd& fd) {
    if (fd.get() > STDERR_FILENO) return 0;
    const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) return errno;
    fd.reset(moved);
    return 0;
}

struct Pipe {
    Fd read;
    Fd write;
};

int makePipe(Pipe& pipe) {
    int fds[2];
    // Close-on-exec from birth: a child spawned by a concurrent run in the
    // meantime must never hold this run's pipe, or this run would wait for
    // that child's end as well as its own.
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    pipe.read.reset(fds[0]);
    pipe.write.reset(fds[1]);
    if (const int err = liftAboveStandard(pipe.read)) return err;
    if (const int err = liftAboveStandard(pipe.write)) return err;
    // Both ends stay blocking: the write end becomes the child's stdout or
    // stderr, and a program handed a non-blocking stdout loses output. Asio
    // makes the agent's end non-blocking itself before its first read.
    return 0;
}

class FileActions {
public:
    FileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    ~FileActions() {
        if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
    }
    bool ok() const { return ok_; }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
    bool ok_ = false;
};

class SpawnAttributes {
public:
    SpawnAttributes() { ok_ = ::posix_spawnattr_init(&attributes_) == 0; }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    ~SpawnAttributes() {
        if (ok_) ::posix_spawnattr_destroy(&attributes_);
    }
    bool ok() const { return ok_; }
    posix_spawnattr_t* get() { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
    bool ok_ = false;
};

RunError nullFailure(int err) { return RunError::failed("open /dev/null: " + sys::ErrorText(err)); }

// What a cloned child does between the clone and exec, prepared beforehand:
// it shares the agent's memory and runs on a borrowed stack, so it may neither
// allocate nor take a lock. Its failure comes back in `step` and `error`
// (and `found`), which the agent reads once the child can no longer write
// them: after a vfork-like clone has returned, or after reaping a child that
// ran beside the agent.
struct ChildPlan {
    enum Step : int { None, NotFound, Relative, Policy, OpenNull, Redirect, CloseRest, Group, Exec };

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
    // The child leads a process group of its own, which the deadline ends
    // whole (the kill-tree setting).
    bool ownGroup = false;
    Step step = None;
    int error = 0;
    // The candidate the child took, when it searched.
    std::size_t found = 0;
};

// Raw system calls only: no sanitizer, tracer or lazily bound wrapper of the
// agent's may run here. Where the child runs beside the agent's thread, not
// even errno may be written: it is that thread's own, in use meanwhile.
#if defined(__GNUC__) && !defined(__clang__)
// GCC would otherwise be free to turn a loop of the child's into a call of the
// C library's, which ASan intercepts.
#define QELVA_CHILD_CODE \
    __attribute__((no_sanitize("address", "thread", "undefined"), noinline, \
                   optimize("no-tree-loop-distribute-patterns", "no-stack-protector")))
#else
#define QELVA_CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined"), noinline))
#endif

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
// The child may run beside the agent: creation can leave the set-up pool.
constexpr bool kChildRunsBeside = true;
#else
// Only a vfork-like child uses this; its errno is the suspended thread's.
__attribute__((always_inline)) inline long childCall(long number, long a = 0, long b = 0, long c = 0, long d = 0) {
    const long result = ::syscall(number, a, b, c, d);
    return result < 0 ? -errno : result;
}
constexpr bool kChildRunsBeside = false;
#endif

template <class T>
__attribute__((always_inline)) inline long arg(T value) {
    if constexpr (std::is_pointer_v<T>) {
        return reinterpret_cast<long>(value);
    } else {
        return static_cast<long>(value);
    }
}

QELVA_CHILD_CODE int childFailed(ChildPlan& plan, ChildPlan::Step step, long result) {
    plan.error = static_cast<int>(-result);
    plan.step = step;
    childCall(SYS_exit_group, 127);
    return 127;
}

// The first candidate that is an executable file, as the agent's own search
// would take it (see locateProgram), or nothing.
QELVA_CHILD_CODE const char* childSearch(ChildPlan& plan) {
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

QELVA_CHILD_CODE int childMain(void* argument) {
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
    const char* path = plan.path;
    if (path == nullptr) {
        path = childSearch(plan);
        if (path == nullptr) return childFailed(plan, ChildPlan::NotFound, 0);
        // A program found through the current directory is whatever the
        // directory the agent happens to run in holds, not the host's shell.
        if (path[0] != '/') return childFailed(plan, ChildPlan::Relative, 0);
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
    // A signal mask is inherited across exec, and the agent's thread blocked
    // everything for the clone.
    const unsigned long none = 0;
    childCall(SYS_rt_sigprocmask, SIG_SETMASK, arg(&none), 0, 8);
    rc = childCall(SYS_execve, arg(path), arg(plan.argv), arg(plan.envp));
    return childFailed(plan, ChildPlan::Exec, rc);
}

#undef QELVA_CHILD_CODE

using CloneFunction = int (*)(int (*)(void*), void*, int, void*, ...);

// The C library's clone. ThreadSanitizer's stand-in takes every clone for a
// fork and starts its bookkeeping afresh in the child, which with CLONE_VM
// is the agent's own bookkeeping; its builds look the library's up.
CloneFunction libraryClone() {
#if defined(__SANITIZE_THREAD__)
    static const CloneFunction found = [] {
        void* library = ::dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
        return library ? reinterpret_cast<CloneFunction>(::dlsym(library, "clone")) : nullptr;
    }();
    return found;
#else
    return ::clone;
#endif
}

// Clones childMain onto `stackTop` with the agent's memory and a pidfd, plus
// `flags`. Every signal is blocked meanwhile, the library's own included, so
// that no handler of the agent's runs in the child on its borrowed stack; the
// child unblocks them itself before exec. The child's pid, or -1 and `err`.
pid_t cloneChild(CloneFunction clone, unsigned char* stackTop, int flags, ChildPlan& plan, int& pidfd, int& err) {
    const unsigned long all = ~0UL;
    unsigned long old = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &old, 8);
    const pid_t pid = clone(childMain, stackTop, CLONE_VM | CLONE_PIDFD | SIGCHLD | flags, &plan, &pidfd);
    err = errno;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &old, nullptr, 8);
    return pid;
}

// Kernels before these calls, and sandboxes that refuse them, make the clone
// way unavailable for the rest of the agent's life; posix_spawn does the
// same work with more calls of the agent's own.
std::atomic<bool> cloneUnavailable{false};

bool isUnavailable(int err) { return err == ENOSYS || err == EINVAL || err == EPERM; }

// The child as posix_spawn would make it, with less work for the agent's
// thread: the stack the child borrows until exec is this thread's own (the
// thread sleeps meanwhile), the descriptors are rearranged and the null
// device opened by the child, and the kernel hands over a pidfd with the
// child. Returns nothing with `pid` negative when this way is unavailable.
std::optional<RunError> spawnByClone(const Command& command, char* const* argv, int outWrite, int errWrite,
                                    pid_t& pid, Fd& pidfd) {
    pid = -1;
    ChildPlan plan{.path = command.path.c_str(), .argv = argv, .envp = environ,
                   .outWrite = outWrite, .errWrite = errWrite,
                   .ordinaryPolicy = sys::ThreadDefersOnWake(), .ownGroup = CurrentContainment().killTree};
    const CloneFunction clone = libraryClone();
    if (clone == nullptr) return std::nullopt;
    alignas(16) unsigned char stack[32 * 1024];
    int newPidfd = -1;
    int cloneError = 0;
    pid = cloneChild(clone, stack + sizeof stack, CLONE_VFORK, plan, newPidfd, cloneError);
    if (pid < 0) {
        if (isUnavailable(cloneError)) return std::nullopt;
        return startFailure(command, cloneError);
    }
    // A kernel without CLONE_PIDFD ignores it; Child::watch then opens one.
    pidfd.reset(newPidfd);
    if (plan.step == ChildPlan::None) return std::nullopt;

    // The child has ended already (a failed exec exits): only its reaping
    // is left.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    pidfd.reset();
    switch (plan.step) {
        case ChildPlan::OpenNull:
            return nullFailure(plan.error);
        case ChildPlan::CloseRest:
            if (isUnavailable(plan.error)) {
                pid = -1;
                return std::nullopt;
            }
            break;
        default:
            break;
    }
    return startFailure(command, plan.error);
}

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
    std::optional<RunError> failure() const {
        switch (plan.step) {
            case ChildPlan::None:
                return std::nullopt;
            case ChildPlan::NotFound:
                return searchFailure(command.name, kNotFoundReason);
            case ChildPlan::Relative:
                return searchFailure(command.name, kRelativeReason);
            case ChildPlan::OpenNull:
                return nullFailure(plan.error);
            default:
                return startFailure(candidates[plan.found], plan.error);
        }
    }
};

// Each entry of the search path in order, with the name added, appended to
// `out` and told to `visit` by where it begins, until `visit` returns true:
// an empty entry is the current directory. Both searches go through here,
// the agent's own (locateProgram) and the list a child searches for itself
// (BesideChild).
template <class Visit>
void forEachCandidate(std::string_view path, std::string_view name, std::string& out, Visit visit) {
    std::size_t from = 0;
    while (!path.empty() && from <= path.size()) {
        std::size_t to = path.find(':', from);
        if (to == std::string_view::npos) to = path.size();
        const std::string_view dir = path.substr(from, to - from);
        from = to + 1;
        const std::size_t start = out.size();
        out.append(dir.empty() ? std::string_view(".") : dir);
        if (out.back() != '/') out += '/';
        out.append(name);
        if (visit(start)) return;
    }
}

std::string_view searchPath() {
    const char* value = std::getenv("PATH");
    return value ? value : "";
}

// Every candidate of the search, for the child to try in turn.
void listCandidates(BesideChild& child) {
    const std::string_view path = searchPath();
    const std::string_view name = child.command.name;
    const std::size_t entries = static_cast<std::size_t>(std::count(path.begin(), path.end(), ':')) + 1;
    child.names.reserve(path.size() + entries * (name.size() + 3));
    std::vector<std::size_t> starts;
    starts.reserve(entries);
    forEachCandidate(path, name, child.names, [&](std::size_t start) {
        starts.push_back(start);
        child.names += '\0';
        return false;
    });
    child.candidates.reserve(starts.size());
    for (const std::size_t start : starts) child.candidates.push_back(child.names.data() + start);
}

// Whether every call the beside child makes is there; asked once. A kernel
// or a sandbox without close_range has the vfork-like clone find that out and
// go to posix_spawn instead, on the set-up pool.
bool besideChildPossible() {
    if constexpr (!kChildRunsBeside) {
        return false;
    } else {
        static const bool possible = ::syscall(SYS_close_range, ~0U, ~0U, 0) == 0;
        return possible;
    }
}

// The parent's part of a beside child: pipes, then the clone, which returns
// as soon as the child exists. The search and exec are the child's, so that
// nothing here waits for the file system. Nothing when this way is not
// possible now; the caller then creates the child on the set-up pool.
std::optional<RunError> spawnBeside(BesideChild& child, pid_t& pid, Fd& pidfd, Pipe& outPipe, Pipe& errPipe,
                                   bool& possible) {
    possible = false;
    pid = -1;
    const CloneFunction clone = libraryClone();
    if (clone == nullptr || cloneUnavailable.load(std::memory_order_relaxed) || !besideChildPossible()) {
        return std::nullopt;
    }
    for (const std::string& arg : child.command.args) {
        // Told with the path that the search finds; the set-up pool does that.
        if (arg.find('\0') != std::string::npos) return std::nullopt;
    }
    possible = true;

    Pipe out;
    Pipe err;
    if (const int e = makePipe(out)) return RunError::failed("pipe2: " + sys::ErrorText(e));
    if (const int e = makePipe(err)) return RunError::failed("pipe2: " + sys::ErrorText(e));

    listCandidates(child);
    Command& command = child.command;
    child.argv.reserve(command.args.size() + 2);
    child.argv.push_back(command.name.data());
    for (std::string& arg : command.args) child.argv.push_back(arg.data());
    child.argv.push_back(nullptr);
    child.plan = ChildPlan{.candidates = child.candidates.data(), .candidateCount = child.candidates.size(),
                           .argv = child.argv.data(), .envp = environ,
                           .outWrite = out.write.get(), .errWrite = err.write.get(),
                           .ordinaryPolicy = sys::ThreadDefersOnWake(),
                           .ownGroup = CurrentContainment().killTree};

    int newPidfd = -1;
    int cloneError = 0;
    pid = cloneChild(clone, child.stack + sizeof child.stack, 0, child.plan, newPidfd, cloneError);
    if (pid < 0) {
        if (isUnavailable(cloneError)) cloneUnavailable.store(true, std::memory_order_relaxed);
        // The set-up pool tries again, and words a lasting failure with the
        // path it found.
        possible = false;
        return std::nullopt;
    }
    // A kernel without CLONE_PIDFD ignores it; Child::watch then opens one.
    pidfd.reset(newPidfd);
    outPipe = std::move(out);
    errPipe = std::move(err);
    return std::nullopt;
}

// The same child through posix_spawn, with the C library doing in the agent's
// thread what spawnByClone leaves to the child.
std::optional<RunError> spawnByPosixSpawn(const Command& command, char* const* argv, int outWrite, int errWrite,
                                         pid_t& pid) {
    Fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (null.get() < 0) return nullFailure(errno);
    if (const int e = liftAboveStandard(null)) return nullFailure(e);

    FileActions actions;
    SpawnAttributes attributes;
    if (!actions.ok() || !attributes.ok()) return startFailure(command, ENOMEM);
    int rc = ::posix_spawn_file_actions_adddup2(actions.get(), null.get(), STDIN_FILENO);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions.get(), outWrite, STDOUT_FILENO);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions.get(), errWrite, STDERR_FILENO);
    // Close-on-exec guards only the descriptors the agent opens itself; this
    // also shuts out any that a library opened without it. A script that leaves
    // a process behind must never keep the listening socket, a connection or
    // another run's pipe open.
    if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);

    // The agent ignores SIGPIPE, and an ignored signal stays ignored across
    // exec: without the reset a pipeline in the script would see EPIPE errors
    // instead of ending quietly. A signal mask is inherited across exec too.
    // (glibc still leaves its own two internal signals ignored in the child;
    // no script can name them.)
    sigset_t all;
    sigset_t none;
    ::sigfillset(&all);
    ::sigemptyset(&none);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(attributes.get(), &all);
    if (rc == 0) rc = ::posix_spawnattr_setsigmask(attributes.get(), &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    // A set-up thread may run under a policy of its own, which the child
    // would inherit; the script gets the agent's ordinary one.
    if (sys::ThreadDefersOnWake()) {
        sched_param priority{};
        priority.sched_priority = 0;
        if (rc == 0) rc = ::posix_spawnattr_setschedpolicy(attributes.get(), SCHED_OTHER);
        if (rc == 0) rc = ::posix_spawnattr_setschedparam(attributes.get(), &priority);
        flags |= POSIX_SPAWN_SETSCHEDULER;
    }
    if (CurrentContainment().killTree) {
        // A process group of its own, led by the child: the deadline ends it whole.
        if (rc == 0) rc = ::posix_spawnattr_setpgroup(attributes.get(), 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    if (rc == 0) rc = ::posix_spawnattr_setflags(attributes.get(), flags);
    if (rc != 0) return startFailure(command, rc);

    // glibc's posix_spawn shares the agent's memory with the child until exec
    // (vfork-like) instead of copying the whole agent, and reports a failed
    // exec as its result after reaping that child itself: no zombie is left.
    rc = ::posix_spawn(&pid, command.path.c_str(), actions.get(), attributes.get(), argv, environ);
    if (rc != 0) return startFailure(command, rc);

    // The agent's copy of null closes here.
    return std::nullopt;
}

// Starts the command; on success the child's stdout and stderr are the write
// ends of two fresh pipes, returned with their read ends. The agent keeps its
// copies of the write ends until the child is reaped (see Child).
std::optional<RunError> spawn(const Command& command, pid_t& pid, Fd& pidfd, Pipe& outPipe, Pipe& errPipe) {
    for (const std::string& arg : command.args) {
        // No argument vector can carry a NUL: the child would see the script
        // cut short at it.
        if (arg.find('\0') != std::string::npos) return startFailure(command, EINVAL);
    }

    Pipe out;
    Pipe err;
    if (const int e = makePipe(out)) return RunError::failed("pipe2: " + sys::ErrorText(e));
    if (const int e = makePipe(err)) return RunError::failed("pipe2: " + sys::ErrorText(e));

    std::vector<char*> argv;
    argv.reserve(command.args.size() + 2);
    argv.push_back(const_cast<char*>(command.name.c_str()));
    for (const std::string& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    std::optional<RunError> failure;
    pid = -1;
    if (!cloneUnavailable.load(std::memory_order_relaxed)) {
        failure = spawnByClone(command, argv.data(), out.write.get(), err.write.get(), pid, pidfd);
        if (!failure && pid < 0) cloneUnavailable.store(true, std::memory_order_relaxed);
    }
    if (!failure && pid < 0) failure = spawnByPosixSpawn(command, argv.data(), out.write.get(), err.write.get(), pid);
    if (failure) {
        // A child that failed to exec is reaped already: its pid may name
        // another process by now, which the caller must never signal or wait
        // for.
        pid = -1;
        return failure;
    }
    outPipe = std::move(out);
    errPipe = std::move(err);
    return std::nullopt;
}

std::string describeSignal(int signal) {
    // glibc keeps the text of an unknown signal in a per-thread buffer, so
    // concurrent runs on several threads do not overwrite each other's.
    const char* description = ::strsignal(signal);
    return text::ToLower(description ? description : "signal " + std::to_string(signal));
}

std::optional<RunError> statusError(int status) {
    if (WIFEXITED(status)) {
        const int code = WEXITSTATUS(status);
        if (code == 0) return std::nullopt;
        return RunError::exited(static_cast<std::uint32_t>(code));
    }
    if (WIFSIGNALED(status)) return RunError::signalled(describeSignal(WTERMSIG(status)));
    return RunError::failed("wait: unexpected status " + std::to_string(status));
}

// Raw system calls: glibc 2.36 declares its own wrappers without C linkage,
// and older glibc has none.
int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int sendSignal(int pidfd, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

// The started child, from spawn until it is reaped.
//
// It keeps the agent's copies of the pipes' write ends until then. A child
// that exits closes its own ends a moment before its end can be waited for;
// were those the last, the pipes' end of file would wake the run once or
// twice on its own, only to find the child not yet reapable. Held, the end
// of file follows the reaping instead, in the same turn of the loop, and a
// run wakes once for its child's end. A process the script left behind
// still holds the pipes open after that, as it would have anyway.
class Child {
public:
    Child(pid_t pid, Fd outWrite, Fd errWrite, std::unique_ptr<BesideChild> beside, groups::Enrolment group)
        : pid_(pid), outWrite_(std::move(outWrite)), errWrite_(std::move(errWrite)), beside_(std::move(beside)),
          group_(std::move(group)) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // The last resort when a run is abandoned mid-wait (its frame destroyed
    // with the event loop): a child never outlives its run unreaped. Killed
    // first, so the blocking wait is short.
    ~Child() {
        if (reaped_) return;
        kill();
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }

    // Prepares the wait for the child's end, with the pidfd its creation
    // gave if any: 0, or the system's error code when nothing can wake it.
    int watch(const asio::any_io_executor& executor, Fd pidfd) {
        // A pidfd turns readable when the child ends: no thread per child and
        // no process-wide signal handler. It is always close-on-exec.
        if (pidfd.get() < 0) pidfd.reset(openPidfd(pid_));
        if (pidfd.get() < 0) {
            // Only a kernel without pidfd (before 5.3) is followed another
            // way; an agent short of descriptors would be short of them for
            // the signal pipe too.
            if (errno != ENOSYS) return errno;
            return watchBySignal(executor);
        }
        error_code ec;
        pidfd_.emplace(executor);
        pidfd_->assign(pidfd.get(), ec);
        if (ec) {
            pidfd_.reset();
            return ec.value();
        }
        pidfd.release();
        return 0;
    }

    // SIGCHLD then wakes the wait and waitpid with WNOHANG tells whether it
    // was this child that ended. Asio queues a signal that arrives while no
    // wait is pending, and ended() looks before each wait, so no end is
    // missed.
    int watchBySignal(const asio::any_io_executor& executor) {
        error_code ec;
        try {
            // The first signal set of the process opens Asio's signal pipe,
            // and throws when it cannot.
            sigchld_.emplace(executor);
        } catch (const boost::system::system_error& e) {
            return e.code().value();
        }
        sigchld_->add(SIGCHLD, ec);
        if (!ec) return 0;
        sigchld_.reset();
        return ec.value();
    }

    bool reaped() const { return reaped_; }
    std::optional<RunError> error() const { return error_; }

    // At the deadline, whether the child still runs or not: what the script
    // left running (holding the pipes open, as it must be for the run to
    // last this long) ends too. Nothing without the kill-tree setting.
    void killTree() const { group_.kill(); }

    void kill() {
        if (reaped_) return;
        // With the kill-tree setting the child leads a group of its own,
        // ended first so that nothing it started outlives it by a fork.
        group_.kill();
        // Until it is reaped the pid cannot be reused, so neither call can
        // reach another process; without that setting only the direct child
        // is signalled, never its group.
        if (pidfd_ && sendSignal(pidfd_->native_handle(), SIGKILL) == 0) return;
        ::kill(pid_, SIGKILL);
    }

    // Returns once the child is reaped, the wait is cancelled, or waiting
    // fails; reaped() tells which.
    asio::awaitable<void> ended() {
        co_await asio::this_coro::throw_if_cancelled(false);
        const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        // A pidfd is readable from the child's end on, so with one the first
        // look can wait for it; a signal may have come before the set did.
        bool look = !pidfd_ || reaped_;
        while (!(look && tryReap())) {
            look = true;
            error_code ec;
            if (pidfd_) {
                std::tie(ec) = co_await pidfd_->async_wait(stream_descriptor::wait_read,
                                                           asio::as_tuple(asio::use_awaitable));
            } else if (sigchld_) {
                auto [signalled, number] = co_await sigchld_->async_wait(asio::as_tuple(asio::use_awaitable));
                ec = signalled;
            } else {
                co_return;
            }
            if (ec || cancelled(state)) co_return;
        }
    }

private:
    bool tryReap() {
        if (reaped_) return true;
        int status = 0;
        pid_t rc;
        do {
            rc = ::waitpid(pid_, &status, WNOHANG);
        } while (rc < 0 && errno == EINTR);
        if (rc == 0) return false;
        reaped_ = true;
        outWrite_.reset();
        errWrite_.reset();
        // ECHILD: someone else reaped it (SIGCHLD set to SIG_IGN by the host
        // program); the pid is no longer ours to signal either way.
        error_ = rc > 0 ? statusError(status) : RunError::failed("wait: " + sys::ErrorText(errno));
        // A child that failed before its exec left the reason, not the
        // status, as the run's result.
        if (beside_ && beside_->plan.step != ChildPlan::None) error_ = beside_->failure();
        return true;
    }

    pid_t pid_;
    Fd outWrite_;
    Fd errWrite_;
    // Freed after the destructor's wait, never while the child may write.
    std::unique_ptr<BesideChild> beside_;
    groups::Enrolment group_;
    bool reaped_ = false;
    std::optional<RunError> error_;
    std::optional<stream_descriptor> pidfd_;
    std::optional<asio::signal_set> sigchld_;
};

// Takes what the pipe holds at this moment and no more: a process the script
// left behind may keep writing for ever, and may hold the pipe open for ever.
void takeAvailable(stream_descriptor& pipe, Capture& capture) {
    int pending = 0;
    if (::ioctl(pipe.native_handle(), FIONREAD, &pending) != 0) return;
    auto left = static_cast<std::size_t>(std::max(pending, 0));
    while (left > 0) {
        const asio::mutable_buffer room = capture.room(left);
        const ssize_t n = ::read(pipe.native_handle(), room.data(), room.size());
        capture.took(static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        left -= static_cast<std::size_t>(n);
    }
}

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

// The child from its creation until followProcess takes it.
struct StartedProcess::Host {
    pid_t pid = -1;
    Fd pidfd;
    Pipe out;
    Pipe err;
    // Set when the child ran beside the agent: kept until it is reaped.
    std::unique_ptr<BesideChild> beside;
    // The child's own process group, with the kill-tree setting.
    groups::Enrolment group;

    Host() = default;
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;
    // Never followed: its run has already answered. Killed, then reaped, so
    // that neither a running script nor a zombie is left; the pipes close
    // after it.
    ~Host() {
        if (pid <= 0) return;
        group.kill();
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
};

StartedProcess::StartedProcess() noexcept = default;
StartedProcess::StartedProcess(std::unique_ptr<Host> host) noexcept : host_(std::move(host)) {}
StartedProcess::StartedProcess(StartedProcess&&) noexcept = default;
StartedProcess& StartedProcess::operator=(StartedProcess&&) noexcept = default;
StartedProcess::~StartedProcess() = default;

Located locateProgram(std::string_view name) {
    const std::string_view path = searchPath();
    Located located;
    // One buffer for every candidate: a search path of many entries would
    // otherwise cost each run two allocations per entry.
    std::string candidate;
    candidate.reserve(path.size() + name.size() + 2);
    bool found = false;
    forEachCandidate(path, name, candidate, [&](std::size_t) {
        found = isExecutableFile(candidate);
        if (!found) candidate.clear();
        return found;
    });
    if (!found) {
        located.error = searchFailure(name, kNotFoundReason);
    } else if (candidate.front() != '/') {
        // A program found through the current directory is whatever the
        // directory the agent happens to run in holds, not the host's shell.
        located.error = searchFailure(name, kRelativeReason);
    } else {
        located.path = std::move(candidate);
    }
    return located;
}

// With the kill-tree setting the child's group is made by the agent too, at
// once, whether or not the child has come to it yet (after its exec the child
// has, and the call fails harmlessly): the group then exists from here on,
// and the child is enrolled before the agent's end can look.
void formGroup(StartedProcess::Host& host) {
    ::setpgid(host.pid, host.pid);
    host.group = groups::Enrolment(host.pid);
}

std::shared_lock<std::shared_mutex> holdCreationIfContained() {
    if (!CurrentContainment().killTree) return {};
    return groups::holdCreation();
}

Created createProcess(const Command& command) {
    Created created;
    auto host = std::make_unique<StartedProcess::Host>();
    const auto creating = holdCreationIfContained();
    if (auto failure = spawn(command, host->pid, host->pidfd, host->out, host->err)) {
        created.error = std::move(failure);
        return created;
    }
    if (creating) formGroup(*host);
    created.process = StartedProcess(std::move(host));
    return created;
}

std::optional<Created> createWithoutBlocking(Command& command) {
    // Only the stack is left as it comes; the rest starts out as declared.
    auto beside = std::make_unique_for_overwrite<BesideChild>();
    beside->command = std::move(command);
    auto host = std::make_unique<StartedProcess::Host>();
    bool possible = false;
    const auto creating = holdCreationIfContained();
    std::optional<RunError> failure = spawnBeside(*beside, host->pid, host->pidfd, host->out, host->err, possible);
    if (!possible) {
        command = std::move(beside->command);
        return std::nullopt;
    }
    Created created;
    if (failure) {
        created.error = std::move(failure);
        return created;
    }
    host->beside = std::move(beside);
    if (creating) formGroup(*host);
    created.process = StartedProcess(std::move(host));
    return created;
}

asio::awaitable<Outcome> followProcess(StartedProcess process, Deadline deadline) {
    using namespace asio::experimental::awaitable_operators;
    const auto executor = co_await asio::this_coro::executor;
    Outcome outcome;

    Fd outRead = std::move(process.host().out.read);
    Fd errRead = std::move(process.host().err.read);
    const pid_t pid = std::exchange(process.host().pid, -1);
    Child child(pid, std::move(process.host().out.write), std::move(process.host().err.write),
                std::move(process.host().beside), std::move(process.host().group));
    if (const int err = child.watch(executor, std::move(process.host().pidfd))) {
        outcome.error = RunError::failed("pidfd_open: " + sys::ErrorText(err));
        co_return outcome;
    }

    stream_descriptor outPipe(executor);
    stream_descriptor errPipe(executor);
    error_code ec;
    outPipe.assign(outRead.get(), ec);
    if (!ec) outRead.release();
    if (!ec) errPipe.assign(errRead.get(), ec);
    if (!ec) errRead.release();
    if (ec) {
        child.kill();
        co_await child.ended();
        outcome.error = RunError::failed("read: " + ec.message());
        co_return outcome;
    }

    asio::steady_timer timer(executor, deadline.at);
    error_code outFailed;
    error_code errFailed;
    {
        const std::optional<std::size_t> limit = CurrentContainment().maxOutput;
        Capture out(outcome.out, outcome.outDropped, limit);
        Capture err(outcome.err, outcome.errDropped, limit);
        auto finished = drain(outPipe, out, outFailed) && drain(errPipe, err, errFailed) && child.ended();
        auto deadlinePassed = timer.async_wait(asio::as_tuple(asio::use_awaitable));
        const auto first = co_await (std::move(finished) || std::move(deadlinePassed));
        outcome.deadlineEnded = first.index() == 1;

        if (outcome.deadlineEnded) child.killTree();
        if (!child.reaped()) {
            child.kill();
            co_await child.ended();
        }
        if (outcome.deadlineEnded) {
            takeAvailable(outPipe, out);
            takeAvailable(errPipe, err);
        }
    }
    outcome.error = child.reaped() ? child.error() : RunError::failed("wait: the child's end was lost");
    outcome.error = withReadFailures(std::move(outcome.error), outFailed, errFailed);
    co_return outcome;
}

}  // namespace qelva::runner
