#include <malloc.h>

#include "internal/sys/memory.h"

namespace qelva::sys {

// glibc keeps freed memory in each thread's arena and in the heap below its
// top; only this returns the pages of every arena to the kernel.
void ReleaseFreeMemory() { ::malloc_trim(0); }

// Setting the bound fixes it: the allocator no longer moves it.
void ReturnLargeBlocksWhenFreed() { ::mallopt(M_MMAP_THRESHOLD, 256 * 1024); }

}  // namespace qelva::sys
