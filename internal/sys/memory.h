#pragma once

// What the allocator keeps of memory the agent has freed.

namespace qelva::sys {

// Gives memory that the allocator holds free back to the host. A burst of
// runs (a thousand buffers of output, arenas of many set-up threads) would
// otherwise keep the agent at its peak long after it has gone quiet. Takes a
// while on a large heap: for quiet moments only.
void ReleaseFreeMemory();

}  // namespace qelva::sys
