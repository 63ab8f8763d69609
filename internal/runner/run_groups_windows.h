#pragma once

// The runs' jobs, with the kill-tree setting: what the deadline, and the
// agent's end, end whole (see EndTreesWithAgent).

#include <windows.h>

#include "internal/runner/process_windows.h"

namespace qelva::runner::groups {

// A job for one run's processes (the kill-tree setting). Made to end them all
// when its last handle closes, which the agent's own end does too, however
// it ends; the deadline ends them at once. Processes in it cannot break away
// (no breakaway limit is given). Where the agent itself runs in a job, this
// one nests inside it (Windows 8 and later). 0, or the system's error code.
DWORD makeRunJob(windows::Handle& job);

// A run that ended before its deadline leaves what its script started in the
// background running, as without the setting: the job stops ending its
// processes on close, and closes.
void letGoOfRunJob(windows::Handle& job);

}  // namespace qelva::runner::groups
