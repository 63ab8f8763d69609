#include <csignal>

#include "internal/sys/signals.h"

namespace qelva::sys {

void IgnoreBrokenPipe() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace qelva::sys
