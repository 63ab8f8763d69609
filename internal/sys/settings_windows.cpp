#include "internal/sys/settings.h"

namespace qelva::sys {

// Windows raises no signal when a peer goes away: the failed send reports it.
void IgnoreBrokenPipe() {}

// Windows has no per-process descriptor limit to raise: handles and sockets
// are bounded only by the host's memory.
void RaiseDescriptorLimit() {}

}  // namespace qelva::sys
