#pragma once

// How the host's scheduler treats a thread that other threads hand work to.

namespace qelva::sys {

// Asks the scheduler never to let the calling thread, when woken, take the
// CPU from the thread that is running there (the one that woke it, most
// often). A thread that hands work over and then goes on to block would
// otherwise be switched out twice: once by the thread it woke, and again
// when it blocks. Done only where the thread runs under the host's ordinary
// policy, which the thread's children then must get back (see
// ThreadDefersOnWake). Returns whether it took; nothing else changes if not.
bool DeferOnWake();

// Whether DeferOnWake took on the calling thread.
bool ThreadDefersOnWake();

}  // namespace qelva::sys
