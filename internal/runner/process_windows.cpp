// The process interface on Windows, the parts its pieces share, and
// createProcess: on the set-up pool, the search's path created with
// CreateProcessW. The search, the creation, the runs' jobs and the host child
// each have a file of their own (process_windows.h lists them).

#include "internal/runner/process_windows.h"

#include <memory>
#include <utility>

#include "internal/sys/error_text.h"
#include "internal/sys/wide.h"

namespace qelva::runner {

namespace windows {

std::wstring wide(std::u16string_view units) { return std::wstring(units.begin(), units.end()); }
std::u16string units(std::wstring_view wide) { return std::u16string(wide.begin(), wide.end()); }

RunError startFailure(const Command& command, DWORD code) {
    return RunError::failed("fork/exec " + sys::Narrow(command.path) + ": " + sys::ErrorText(static_cast<int>(code)));
}

std::string callFailure(const char* call, DWORD code) {
    return std::string(call) + ": " + sys::ErrorText(static_cast<int>(code));
}

std::optional<std::wstring> variable(const wchar_t* name) {
    std::wstring value(128, L'\0');
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD n = ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
        if (n == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::wstring();
        }
        // Too small: n is the size needed, its terminating NUL included.
        if (n >= value.size()) {
            value.resize(n);
            continue;
        }
        value.resize(n);
        return value;
    }
}

}  // namespace windows

StartedProcess::Host::~Host() {
    if (started.job) ::TerminateJobObject(started.job.get(), 1);
    if (started.process && ::TerminateProcess(started.process.get(), 1)) {
        ::WaitForSingleObject(started.process.get(), INFINITE);
    }
}

StartedProcess::StartedProcess() noexcept = default;
StartedProcess::StartedProcess(std::unique_ptr<Host> host) noexcept : host_(std::move(host)) {}
StartedProcess::StartedProcess(StartedProcess&&) noexcept = default;
StartedProcess& StartedProcess::operator=(StartedProcess&&) noexcept = default;
StartedProcess::~StartedProcess() = default;

Created createProcess(const Command& command) {
    Created created;
    auto host = std::make_unique<StartedProcess::Host>();
    if (auto failure = windows::spawn(command, host->started)) {
        created.error = std::move(failure);
        return created;
    }
    created.process = StartedProcess(std::move(host));
    return created;
}

// CreateProcessW itself can block for seconds (a virus scanner looks at the
// program first): creation always goes to the set-up pool here.
std::optional<Created> createWithoutBlocking(Command&) { return std::nullopt; }

}  // namespace qelva::runner
