#pragma once

// A control group per run (Linux, cgroup v2), with the kill-tree setting,
// where the agent can create groups below its own: the shell is moved into
// its run's group before it runs anything of its own, cgroup.kill at the
// deadline and at the agent's end reaches every process in it whatever its
// process group, session or user, and the group is removed once
// cgroup.events says it is empty. Where groups cannot be created the runs
// keep their process groups alone (run_groups_posix.h), as they always have.

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <string>

#include "internal/error/error.h"
#include "internal/sys/unique_fd.h"

namespace qelva::runner::cgroups {

// Chosen once at start-up, before any run: the agent moves itself into a
// leaf of its own (`<its group>/agent`) so that the runs' groups can sit
// beside it (`<its group>/run-<n>`). The start-up line's text: which form
// the kill tree takes, and for the fallback why.
std::string Prepare();

// Whether runs get control groups (Prepare found that they can).
bool Available();

// One run's control group, enrolled from its creation until it is removed:
// the agent's end kills every enrolled group.
class Group {
public:
    // A new group beside the agent's leaf, or why not.
    static Result<std::unique_ptr<Group>> Create();

    Group(const Group&) = delete;
    Group& operator=(const Group&) = delete;
    // Still there: ended, then removed once empty (briefly waited for);
    // nothing the run started outlives the group's owner.
    ~Group();

    // The group's cgroup.procs, open for writing "0" by the child itself.
    int procs() const { return procs_.get(); }
    // Not needed once the child has moved in.
    void closeProcs() { procs_.reset(); }

    // cgroup.kill: every process in the group, now and any it forks meanwhile.
    void kill() const;
    // cgroup.events says "populated 0".
    bool empty() const;
    // Out of the enrolment and the directory removed; false while the group
    // still has processes.
    bool remove();

    const std::string& path() const { return path_; }

private:
    Group(std::string path, sys::UniqueFd dir, sys::UniqueFd procs);

    std::string path_;
    sys::UniqueFd dir_;
    sys::UniqueFd procs_;
    bool removed_ = false;

    friend void KillAllAndRemove();
};

// Removes the group once it is empty, following cgroup.events on the loop;
// at once when it is empty already. A group that never empties by itself is
// ended with the agent.
void RemoveWhenEmpty(std::unique_ptr<Group> group, const boost::asio::any_io_executor& executor);

// The agent's end: every enrolled group killed, each waited for (boundedly)
// to empty and removed.
void KillAllAndRemove();

}  // namespace qelva::runner::cgroups
