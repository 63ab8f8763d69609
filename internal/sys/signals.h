#pragma once

namespace qelva::sys {

// A peer that goes away while the agent writes to it must cost one failed
// write, never the process. Children still start with default dispositions.
void IgnoreBrokenPipe();

}  // namespace qelva::sys
