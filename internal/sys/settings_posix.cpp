#include <sys/resource.h>

#include <atomic>
#include <csignal>

#include "internal/sys/settings.h"

namespace qelva::sys {

void IgnoreBrokenPipe() { std::signal(SIGPIPE, SIG_IGN); }

void SetStartConditions() { std::signal(SIGCHLD, SIG_DFL); }

namespace {
// Written once at start-up, before any run; read by every creation.
std::atomic<std::uint64_t> startingLimit{0};
}  // namespace

void RaiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        const rlim_t starting = limit.rlim_cur;
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) startingLimit.store(starting, std::memory_order_relaxed);
    }
}

std::uint64_t StartingDescriptorLimit() { return startingLimit.load(std::memory_order_relaxed); }

}  // namespace qelva::sys
