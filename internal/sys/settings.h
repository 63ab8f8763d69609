#pragma once

// Process-wide settings the agent makes once at start-up.

namespace qelva::sys {

// A peer that goes away while the agent writes to it must cost one failed
// write, never the process. Children still start with default dispositions.
void IgnoreBrokenPipe();

// Each connection and each running script holds a few descriptors, and the
// agent puts no limit of its own on either; a default soft limit of 1,024
// would refuse work long before the host runs short. Raises the soft limit
// to the hard one.
void RaiseDescriptorLimit();

}  // namespace qelva::sys
