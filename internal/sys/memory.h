#pragma once

// What the allocator keeps of memory the agent has freed.

namespace qelva::sys {

// Gives memory that the allocator holds free back to the host. A burst of
// runs (a thousand buffers of output, arenas of many set-up threads) would
// otherwise keep the agent at its peak long after it has gone quiet. Takes a
// while on a large heap: for quiet moments only.
void ReleaseFreeMemory();

// Blocks of 256 KiB and more go back to the host as soon as they are freed.
// glibc would otherwise raise that bound to the largest block freed so far,
// and keep later ones of that size in its arenas: after one huge head or
// output, each thread would hold its last such buffer for good. Once, at
// start-up.
void ReturnLargeBlocksWhenFreed();

}  // namespace qelva::sys
