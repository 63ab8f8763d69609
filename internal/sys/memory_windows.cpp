#include <windows.h>

#include "internal/sys/memory.h"

namespace qelva::sys {

// The C runtime allocates from the process heap; compacting it coalesces its
// free blocks and gives large free ranges back to the system.
void ReleaseFreeMemory() { ::HeapCompact(::GetProcessHeap(), 0); }

// The heap allocates its largest blocks from the system one by one and frees
// them the same way; there is no bound to fix.
void ReturnLargeBlocksWhenFreed() {}

}  // namespace qelva::sys
