#pragma once

// What the Windows pieces of the process layer share. Only the files of that
// layer include this; the runner sees process.h alone.
//
//   process_windows.cpp     this header's helpers, StartedProcess and
//                           createProcess (on the set-up pool)
//   search_windows.cpp      the PATHEXT and PATH search (locateProgram)
//   spawn_windows.cpp       the capture pipes, and CreateProcessW with
//                           exactly the three standard handles
//   run_groups_windows.cpp  the runs' jobs, and the agent's end
//   host_child_windows.cpp  the child as followProcess (follow.h) sees it

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/runner/process.h"
#include "internal/sys/unique_handle_windows.h"

namespace qelva::runner::windows {

std::wstring wide(std::u16string_view units);
std::u16string units(std::wstring_view wide);

// "fork/exec <path>: <system message>".
RunError startFailure(const Command& command, DWORD code);

// "<call>: <system message>".
std::string callFailure(const char* call, DWORD code);

// A variable as the host holds it, UTF-16 and unconverted: a path in it may
// hold what UTF-8 cannot carry. Unset is told from empty.
std::optional<std::wstring> variable(const wchar_t* name);

using Handle = sys::UniqueHandle;

// What a creation hands on: the child and the agent's read ends of its pipes.
struct Started {
    Handle process;
    Handle outRead;
    Handle errRead;
    // The run's job, with the kill-tree setting: the child and all it starts.
    Handle job;
};

// Creates the command's process, its standard output and error each a
// capture pipe of its own (spawn_windows.cpp).
std::optional<RunError> spawn(const Command& command, Started& started);

}  // namespace qelva::runner::windows

namespace qelva::runner {

// The child from its creation until followProcess takes it.
struct StartedProcess::Host {
    windows::Started started;

    Host() = default;
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;
    // Never followed: its run has already answered. Terminated with exit
    // code 1 as at a deadline, and waited for, so that it is gone before
    // its handles close.
    ~Host();
};

}  // namespace qelva::runner
