#include <windows.h>

#include "internal/sys/settings.h"

// mingw-w64's werapi.h does not compile on its own; the one call it would
// give is declared here as kernel32 exports it.
extern "C" __declspec(dllimport) HRESULT WINAPI WerSetFlags(DWORD flags);

namespace qelva::sys {

namespace {
constexpr DWORD kWerFaultReportingNoUi = 0x20;  // WER_FAULT_REPORTING_NO_UI
}  // namespace

// Windows raises no signal when a peer goes away: the failed send reports it.
void IgnoreBrokenPipe() {}

// Windows has no per-process descriptor limit to raise: handles and sockets
// are bounded only by the host's memory.
void RaiseDescriptorLimit() {}

std::uint64_t StartingDescriptorLimit() { return 0; }

void SetStartConditions() {
    // Kept in the mode and inherited by every child: a script's crash ends it
    // with its code, and probing a PATH entry on an empty removable drive
    // fails at once instead of showing a "No Disk" box that holds a thread.
    ::SetErrorMode(::GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    // Error reporting would otherwise still offer its own window for the
    // agent itself.
    ::WerSetFlags(kWerFaultReportingNoUi);
}

}  // namespace qelva::sys
