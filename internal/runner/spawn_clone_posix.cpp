// The vfork-like clone, on the set-up pool: the child borrows this thread's
// stack and the thread sleeps until the child has exec'd or failed.

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "internal/runner/process_posix.h"
#include "internal/sys/scheduling.h"
#include "internal/sys/settings.h"

namespace qelva::runner::posix {

// The child as posix_spawn would make it, with less work for the agent's
// thread: the stack the child borrows until exec is this thread's own (the
// thread sleeps meanwhile), the descriptors are rearranged and the null
// device opened by the child, and the kernel hands over a pidfd with the
// child. Returns nothing with `pid` negative when this way is unavailable.
std::optional<RunError> spawnByClone(const Command& command, char* const* argv, int outWrite, int errWrite,
                                    int controlGroup, pid_t& pid, Fd& pidfd) {
    pid = -1;
    ChildPlan plan{.path = command.path.c_str(), .argv = argv, .envp = environ,
                   .outWrite = outWrite, .errWrite = errWrite,
                   .ordinaryPolicy = sys::ThreadDefersOnWake(),
                   .fileLimit = sys::StartingDescriptorLimit(),
                   .ownGroup = command.containment.killTree,
                   .controlGroup = controlGroup};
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
    // A kernel without CLONE_PIDFD ignores it; HostChild::watch then opens one.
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

}  // namespace qelva::runner::posix
