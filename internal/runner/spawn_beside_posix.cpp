// The child created beside the serving thread (createWithoutBlocking): the
// thread makes the pipes and clones, with the agent's memory and a pidfd and
// without CLONE_VFORK, and returns as soon as the child exists. The search and
// exec are the child's own, so that nothing here waits for the file system;
// why it could not is read once it has been reaped (see host_child_posix.cpp).

#include <sys/syscall.h>
#include <unistd.h>

#include <memory>
#include <utility>

#include "internal/runner/process_posix.h"
#include "internal/sys/error_text.h"
#include "internal/sys/scheduling.h"
#include "internal/sys/settings.h"

namespace qelva::runner {

namespace posix {

std::optional<RunError> BesideChild::failure() const {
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
            // A step before the search (the child closes first) has found
            // no path yet: the bare name stands in for it.
            if (plan.found >= candidates.size()) return startFailure(command.name, plan.error);
            return startFailure(candidates[plan.found], plan.error);
    }
}

namespace {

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
// as soon as the child exists. Nothing when this way is not possible now; the
// caller then creates the child on the set-up pool.
std::optional<RunError> spawnBeside(BesideChild& child, int controlGroup, pid_t& pid, Fd& pidfd, Pipe& outPipe,
                                   Pipe& errPipe, bool& possible) {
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

    listCandidates(child.command.name, child.names, child.candidates);
    Command& command = child.command;
    child.argv.reserve(command.args.size() + 2);
    child.argv.push_back(command.name.data());
    for (std::string& arg : command.args) child.argv.push_back(arg.data());
    child.argv.push_back(nullptr);
    child.plan = ChildPlan{.candidates = child.candidates.data(), .candidateCount = child.candidates.size(),
                           .argv = child.argv.data(), .envp = environ,
                           .outWrite = out.write.get(), .errWrite = err.write.get(),
                           .ordinaryPolicy = sys::ThreadDefersOnWake(),
                           .fileLimit = sys::StartingDescriptorLimit(),
                           .ownGroup = command.containment.killTree,
                           .controlGroup = controlGroup,
                           // None yet: the child sets it once its search has found one.
                           .found = child.candidates.size()};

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
    // A kernel without CLONE_PIDFD ignores it; HostChild::watch then opens one.
    pidfd.reset(newPidfd);
    outPipe = std::move(out);
    errPipe = std::move(err);
    return std::nullopt;
}

}  // namespace

}  // namespace posix

std::optional<Created> createWithoutBlocking(Command& command) {
    // Only the stack is left as it comes; the rest starts out as declared.
    auto beside = std::make_unique_for_overwrite<posix::BesideChild>();
    beside->command = std::move(command);
    auto host = std::make_unique<StartedProcess::Host>();
    bool possible = false;
    const auto creating = groups::holdCreationIfContained(beside->command.containment.killTree);
    host->controlGroup = posix::runControlGroup(beside->command.containment.killTree);
    std::optional<RunError> failure =
        posix::spawnBeside(*beside, host->controlGroup ? host->controlGroup->procs() : -1, host->pid, host->pidfd,
                           host->out, host->err, possible);
    if (!possible) {
        command = std::move(beside->command);
        return std::nullopt;
    }
    if (host->controlGroup) host->controlGroup->closeProcs();
    Created created;
    if (failure) {
        created.error = std::move(failure);
        return created;
    }
    host->beside = std::move(beside);
    if (creating) posix::formGroup(*host);
    created.process = StartedProcess(std::move(host));
    return created;
}

}  // namespace qelva::runner
