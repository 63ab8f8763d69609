// posix_spawn, on the set-up pool, where the clone is unavailable (a kernel
// before close_range or CLONE_PIDFD, or a sandbox that refuses them): the C
// library does in the agent's thread what the clone leaves to the child.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>

#include "internal/runner/process_posix.h"
#include "internal/sys/scheduling.h"

namespace qelva::runner::posix {

namespace {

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

}  // namespace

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
    if (command.containment.killTree) {
        // A process group of its own, led by the child: the deadline ends it whole.
        if (rc == 0) rc = ::posix_spawnattr_setpgroup(attributes.get(), 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    if (rc == 0) rc = ::posix_spawnattr_setflags(attributes.get(), flags);
    if (rc != 0) return startFailure(command, rc);

    // posix_spawn has no attribute for a resource limit, so here the script
    // keeps the descriptor limit the agent raised for itself. Lowering the
    // agent's own around the call would refuse concurrent runs and
    // connections their descriptors meanwhile, which is worse; this way is
    // taken only on kernels before 5.9 or in sandboxes that refuse the clone.
    // glibc's posix_spawn shares the agent's memory with the child until exec
    // (vfork-like) instead of copying the whole agent, and reports a failed
    // exec as its result after reaping that child itself: no zombie is left.
    rc = ::posix_spawn(&pid, command.path.c_str(), actions.get(), attributes.get(), argv, environ);
    if (rc != 0) return startFailure(command, rc);

    // The agent's copy of null closes here.
    return std::nullopt;
}

}  // namespace qelva::runner::posix
