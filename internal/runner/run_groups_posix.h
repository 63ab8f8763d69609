#pragma once

// The process groups of the runs in flight, for ending every script's tree
// when the agent itself is ended (see EndTreesWithAgent). Used only with the
// kill-tree setting; without it no run enrols and nothing here is locked.

#include <sys/types.h>

#include <shared_mutex>

namespace qelva::runner::groups {

// Held across the creation of a child and its enrolment, so that the agent's
// end never falls between the two: a child created then would lead a group
// that nobody ends.
std::shared_lock<std::shared_mutex> holdCreation();

// The same, held only for a child created with the kill-tree setting;
// without it nothing.
std::shared_lock<std::shared_mutex> holdCreationIfContained(bool killTree);

// A run's child's process group (numbered as the child), enrolled from the
// child's creation until the run ends.
class Enrolment {
public:
    Enrolment() = default;
    explicit Enrolment(pid_t group);
    Enrolment(Enrolment&& other) noexcept;
    Enrolment& operator=(Enrolment&& other) noexcept;
    ~Enrolment();

    explicit operator bool() const { return group_ > 0; }

    // SIGKILL to the whole group. The group exists from the enrolment on:
    // the agent makes it for the child as well as the child for itself.
    // While enrolled the number names this run's group alone, by the group
    // leader's rule (HostChild::release, host_child_posix.cpp).
    void kill() const;

private:
    void leave();

    pid_t group_ = -1;
};

}  // namespace qelva::runner::groups
