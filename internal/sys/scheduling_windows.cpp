#include "internal/sys/scheduling.h"

namespace qelva::sys {

// Windows boosts a woken thread's priority for a moment but offers no way to
// ask for less; threads stay as they are.
bool DeferOnWake() { return false; }

bool ThreadDefersOnWake() { return false; }

}  // namespace qelva::sys
