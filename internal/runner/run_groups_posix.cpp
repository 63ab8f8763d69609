// Ending every run's process tree before the agent ends, on POSIX: a thread
// of its own waits for the termination signals, which every other thread
// keeps blocked, ends each enrolled group, then ends the agent by the same
// signal with its default action, as if nothing had caught it.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include "internal/runner/containment.h"
#include "internal/runner/control_groups_posix.h"
#include "internal/runner/run_groups_posix.h"
#include "internal/sys/error_text.h"

namespace qelva::runner {

namespace groups {

namespace {

// Shared by creations, taken alone by the agent's end.
std::shared_mutex creation;
std::mutex enrolledLock;
std::unordered_set<pid_t> enrolled;

void killGroup(pid_t group) { ::kill(-group, SIGKILL); }

// Those of SIGTERM, SIGINT and SIGHUP that would end the agent now. One its
// parent left ignored (nohup ignores SIGHUP) stays ignored: it never ended
// the agent, so it must not start to.
sigset_t terminationSignals() {
    sigset_t set;
    ::sigemptyset(&set);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction now {};
        if (::sigaction(signal, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) continue;
        ::sigaddset(&set, signal);
    }
    return set;
}

[[noreturn]] void endWithAgent(sigset_t set) {
    int signal = 0;
    while (::sigwait(&set, &signal) != 0) {
    }
    // Held to the end: no run creates a child any more.
    std::unique_lock hold(creation);
    {
        std::lock_guard lock(enrolledLock);
        for (const pid_t group : enrolled) killGroup(group);
    }
    // What left its process group is still in its run's control group.
    cgroups::KillAllAndRemove();
    // The agent ends as the signal would have ended it, its parent seeing
    // the same status.
    ::signal(signal, SIG_DFL);
    sigset_t only;
    ::sigemptyset(&only);
    ::sigaddset(&only, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);
}

}  // namespace

std::shared_lock<std::shared_mutex> holdCreation() { return std::shared_lock(creation); }

std::shared_lock<std::shared_mutex> holdCreationIfContained(bool killTree) {
    if (!killTree) return {};
    return holdCreation();
}

Enrolment::Enrolment(pid_t group) : group_(group) {
    std::lock_guard lock(enrolledLock);
    enrolled.insert(group_);
}

Enrolment::Enrolment(Enrolment&& other) noexcept : group_(std::exchange(other.group_, -1)) {}

Enrolment& Enrolment::operator=(Enrolment&& other) noexcept {
    if (this != &other) {
        leave();
        group_ = std::exchange(other.group_, -1);
    }
    return *this;
}

Enrolment::~Enrolment() { leave(); }

void Enrolment::kill() const {
    if (group_ > 0) killGroup(group_);
}

void Enrolment::leave() {
    if (group_ <= 0) return;
    std::lock_guard lock(enrolledLock);
    enrolled.erase(std::exchange(group_, -1));
}

}  // namespace groups

std::string PrepareTrees() { return cgroups::Prepare(); }

Result<> EndTreesWithAgent() {
    const sigset_t set = groups::terminationSignals();
    // Blocked here, before any other thread starts, so that every thread the
    // agent starts inherits the mask and only the watcher takes them. Each
    // child clears its mask before its exec.
    sigset_t old;
    ::pthread_sigmask(SIG_BLOCK, &set, &old);
    try {
        std::thread(groups::endWithAgent, set).detach();
    } catch (const std::system_error& e) {
        // With nobody to take them, the signals would no longer end the agent.
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return Error{"kill tree: cannot start the thread that ends the trees with the agent: " +
                         sys::ErrorText(e.code().value()),
                     e.code().value()};
    }
    return {};
}

}  // namespace qelva::runner
