#include <windows.h>

#include "internal/sys/memory.h"

namespace qelva::sys {

// The C runtime allocates from the process heap; compacting it coalesces its
// free blocks and gives large free ranges back to the system.
void ReleaseFreeMemory() { ::HeapCompact(::GetProcessHeap(), 0); }

}  // namespace qelva::sys
