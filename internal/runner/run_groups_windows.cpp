// The runs' jobs on Windows. Each is made to end its processes when its last
// handle closes, and the agent's process holds that handle: the host ends
// every running tree with the agent, however the agent ends.

#include "internal/runner/run_groups_windows.h"

#include "internal/runner/containment.h"

namespace qelva::runner {

namespace groups {

DWORD makeRunJob(windows::Handle& job) {
    job.reset(::CreateJobObjectW(nullptr, nullptr));
    if (!job) return ::GetLastError();
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        const DWORD error = ::GetLastError();
        job.reset();
        return error;
    }
    return 0;
}

void letGoOfRunJob(windows::Handle& job) {
    if (!job) return;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        // Still set to end its processes on close: closing it would kill
        // what the run left in the background. With none left it closes;
        // otherwise the handle is kept open on purpose (one handle for the
        // agent's lifetime), and they end with the agent, as the setting
        // would end them anyway.
        JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
        if (!::QueryInformationJobObject(job.get(), JobObjectBasicAccountingInformation, &accounting,
                                         sizeof accounting, nullptr) ||
            accounting.ActiveProcesses != 0) {
            job.release();
            return;
        }
    }
    job.reset();
}

}  // namespace groups

// Nothing to start: each run's job ends with the agent's process.
std::string PrepareTrees() { return {}; }

Result<> EndTreesWithAgent() { return {}; }

}  // namespace qelva::runner
