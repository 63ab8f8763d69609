#include <pthread.h>
#include <sched.h>

#include "internal/sys/scheduling.h"

namespace qelva::sys {

namespace {

thread_local bool defers = false;

}  // namespace

// SCHED_BATCH is the ordinary policy at the same weight and nice value, less
// one thing: a thread woken under it never preempts the running one. The
// policy is the calling thread's alone and passes to the processes it
// creates, which must be put back under the ordinary policy. A thread under
// any other policy, or with SCHED_RESET_ON_FORK, was put there on purpose by
// whoever started the agent, and is left as it is.
bool DeferOnWake() {
    if (defers) return true;
    if (::sched_getscheduler(0) != SCHED_OTHER) return false;
    sched_param priority{};
    priority.sched_priority = 0;
    defers = ::pthread_setschedparam(::pthread_self(), SCHED_BATCH, &priority) == 0;
    return defers;
}

bool ThreadDefersOnWake() { return defers; }

}  // namespace qelva::sys
