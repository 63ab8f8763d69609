#include "internal/sys/process_stats.h"

#include <windows.h>
// After windows.h, which they need.
#include <psapi.h>
#include <tlhelp32.h>

namespace qelva::sys {

namespace {

// A FILETIME as seconds; `epoch` in 100 ns units.
double seconds(const FILETIME& time, unsigned long long epoch = 0) {
    const unsigned long long units =
        (static_cast<unsigned long long>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    return static_cast<double>(units - epoch) / 1e7;
}

// The threads of this process, from a snapshot of the host's.
std::uint64_t countThreads() {
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    const DWORD self = ::GetCurrentProcessId();
    std::uint64_t count = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == self) ++count;
    }
    ::CloseHandle(snapshot);
    return count;
}

}  // namespace

Result<ProcessStats> ReadProcessStats() {
    const HANDLE self = ::GetCurrentProcess();
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!::GetProcessTimes(self, &created, &exited, &kernel, &user)) return Error{"GetProcessTimes failed"};
    ProcessStats stats;
    // 1601-01-01 to 1970-01-01 in 100 ns units.
    stats.startTimeSeconds = seconds(created, 116444736000000000ULL);
    stats.cpuSeconds = seconds(kernel) + seconds(user);
    PROCESS_MEMORY_COUNTERS memory{};
    memory.cb = sizeof memory;
    if (::K32GetProcessMemoryInfo(self, &memory, sizeof memory)) {
        stats.residentBytes = memory.WorkingSetSize;
        stats.virtualBytes = memory.PagefileUsage;
    }
    DWORD handles = 0;
    if (::GetProcessHandleCount(self, &handles)) stats.openDescriptors = handles;
    // A process's handles are bounded by 2^24 per process.
    stats.maxDescriptors = 16777216;
    stats.threads = countThreads();
    return stats;
}

}  // namespace qelva::sys
