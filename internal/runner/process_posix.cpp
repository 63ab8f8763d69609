// The process interface on Linux, the parts its ways of creating a child
// share, and createProcess: on the set-up pool, a vfork-like clone (or
// posix_spawn where the kernel lacks what that needs) with exactly the three
// standard descriptors. The search, each way of creating a child, the child's
// own code and the host child each have a file of their own (process_posix.h
// lists them).

#include "internal/runner/process_posix.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "internal/sys/error_text.h"

// GCC names a ThreadSanitizer build by a macro, clang by a feature.
#if defined(__SANITIZE_THREAD__)
#define QELVA_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QELVA_THREAD_SANITIZER 1
#endif
#endif

namespace qelva::runner::posix {

RunError startFailure(std::string_view path, int err) {
    return RunError::failed("fork/exec " + std::string(path) + ": " + sys::ErrorText(err));
}

RunError searchFailure(std::string_view name, std::string_view reason) {
    return RunError::failed("exec: \"" + std::string(name) + "\": " + std::string(reason));
}

RunError nullFailure(int err) { return RunError::failed("open /dev/null: " + sys::ErrorText(err)); }

int liftAboveStandard(Fd& fd) {
    if (fd.get() > STDERR_FILENO) return 0;
    const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) return errno;
    fd.reset(moved);
    return 0;
}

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

// ThreadSanitizer's stand-in for clone takes every clone for a fork and
// starts its bookkeeping afresh in the child, which with CLONE_VM is the
// agent's own bookkeeping; its builds look the library's up.
CloneFunction libraryClone() {
#if defined(QELVA_THREAD_SANITIZER)
    static const CloneFunction found = [] {
        void* library = ::dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
        return library ? reinterpret_cast<CloneFunction>(::dlsym(library, "clone")) : nullptr;
    }();
    return found;
#else
    return ::clone;
#endif
}

// Every signal is blocked meanwhile, the library's own included, so that no
// handler of the agent's runs in the child on its borrowed stack; the child
// unblocks them itself before exec.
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

namespace {

// Starts the command; on success the child's stdout and stderr are the write
// ends of two fresh pipes, returned with their read ends. The agent keeps its
// copies of the write ends until the child is reaped (see HostChild).
std::optional<RunError> spawn(const Command& command, cgroups::Group* controlGroup, pid_t& pid, Fd& pidfd,
                              Pipe& outPipe, Pipe& errPipe) {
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
        failure = spawnByClone(command, argv.data(), out.write.get(), err.write.get(),
                               controlGroup ? controlGroup->procs() : -1, pid, pidfd);
        if (!failure && pid < 0) cloneUnavailable.store(true, std::memory_order_relaxed);
    }
    if (!failure && pid < 0) {
        failure = spawnByPosixSpawn(command, argv.data(), out.write.get(), err.write.get(), pid);
        // The C library has no way to create the child inside the group
        // here: it is moved in just after, and what the script forked in
        // that moment is reached through its process group.
        if (!failure && controlGroup) {
            const std::string number = std::to_string(pid);
            (void)!::write(controlGroup->procs(), number.data(), number.size());
        }
    }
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

}  // namespace

}  // namespace qelva::runner::posix

namespace qelva::runner {

StartedProcess::Host::~Host() {
    if (pid <= 0) return;
    group.kill();
    if (controlGroup) controlGroup->kill();
    ::kill(pid, SIGKILL);
    group = groups::Enrolment();
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

StartedProcess::StartedProcess() noexcept = default;
StartedProcess::StartedProcess(std::unique_ptr<Host> host) noexcept : host_(std::move(host)) {}
StartedProcess::StartedProcess(StartedProcess&&) noexcept = default;
StartedProcess& StartedProcess::operator=(StartedProcess&&) noexcept = default;
StartedProcess::~StartedProcess() = default;

void posix::formGroup(StartedProcess::Host& host) {
    ::setpgid(host.pid, host.pid);
    host.group = groups::Enrolment(host.pid);
}

std::unique_ptr<cgroups::Group> posix::runControlGroup(bool killTree) {
    if (!killTree || !cgroups::Available()) return nullptr;
    Result<std::unique_ptr<cgroups::Group>> made = cgroups::Group::Create();
    if (!made) return nullptr;
    return std::move(made).value();
}

Created createProcess(const Command& command) {
    Created created;
    auto host = std::make_unique<StartedProcess::Host>();
    const auto creating = groups::holdCreationIfContained(command.containment.killTree);
    host->controlGroup = posix::runControlGroup(command.containment.killTree);
    if (auto failure = posix::spawn(command, host->controlGroup.get(), host->pid, host->pidfd, host->out, host->err)) {
        created.error = std::move(failure);
        return created;
    }
    if (host->controlGroup) host->controlGroup->closeProcs();
    if (creating) posix::formGroup(*host);
    created.process = StartedProcess(std::move(host));
    return created;
}

}  // namespace qelva::runner
