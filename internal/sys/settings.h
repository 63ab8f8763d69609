#pragma once

// Process-wide settings the agent makes once at start-up.

#include <cstdint>

namespace qelva::sys {

// A peer that goes away while the agent writes to it must cost one failed
// write, never the process. Children still start with default dispositions.
void IgnoreBrokenPipe();

// Each connection and each running script holds a few descriptors, and the
// agent puts no limit of its own on either; a default soft limit of 1,024
// would refuse work long before the host runs short. Raises the soft limit
// to the hard one.
void RaiseDescriptorLimit();

// The soft descriptor limit the agent was started with, when
// RaiseDescriptorLimit raised it; 0 when it left the limit as it was. A
// script gets this one back: programs that use select() break above 1,024,
// and those that close every descriptor up to the limit slow down.
std::uint64_t StartingDescriptorLimit();

// Puts back what the agent's parent may have changed and its children rely
// on. POSIX: SIGCHLD to its default, since an ignored SIGCHLD survives exec
// and makes the kernel reap children before the agent can read their status.
// Windows: critical errors fail and no fault or open-file dialog is shown
// (children inherit the mode), so a crashing script reports its code instead
// of waiting in a dialog until its deadline.
void SetStartConditions();

}  // namespace qelva::sys
