#include <sys/resource.h>

#include <csignal>

#include "internal/sys/settings.h"

namespace qelva::sys {

void IgnoreBrokenPipe() { std::signal(SIGPIPE, SIG_IGN); }

void SetStartConditions() { std::signal(SIGCHLD, SIG_DFL); }

void RaiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace qelva::sys
