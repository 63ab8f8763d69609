// Test harness for the Windows suite under Wine, never part of the agent:
// installed as `powershell.exe` first on the agent's PATH, it starts
// PowerShell 7 for Windows (pwsh.exe, in the prefix's
// %ProgramFiles%\PowerShell\7) with the rest of its own command line exactly
// as it came, and ends with pwsh's exit code.
//
// Under Wine a console program that has no console cannot make one (there is
// no display driver for AllocConsole), and pwsh's console host then ends at
// once with status 0 and no output at all. Started with CREATE_NO_WINDOW it
// gets a hidden console of its own and runs. On a real Windows host the
// system gives such a program a new console, so the agent needs no launcher.
//
// pwsh runs in a job that ends it when the launcher's handles close, so when
// the agent ends the launcher at a deadline nothing of the run is left.

#include <windows.h>

#include <string>

namespace {

// Where the first argument of a command line ends, by the rules Windows'
// own start-up code uses for the program name: up to the closing quote when
// it starts with one, else up to the first space or tab.
const wchar_t* afterProgramName(const wchar_t* line) {
    if (*line == L'"') {
        ++line;
        while (*line && *line != L'"') ++line;
        if (*line) ++line;
    } else {
        while (*line && *line != L' ' && *line != L'\t') ++line;
    }
    return line;
}

// Owns one handle.
class Handle {
public:
    explicit Handle(HANDLE handle = nullptr) : handle_(handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (handle_ && handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
    }
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
};

DWORD fail(const wchar_t* what) {
    const DWORD code = ::GetLastError();
    const std::wstring text = std::wstring(L"console launcher: ") + what + L" failed: error " + std::to_wstring(code) +
                              L"\r\n";
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size() * sizeof(wchar_t)),
                &written, nullptr);
    return 126;
}

DWORD launch() {
    wchar_t programFiles[MAX_PATH];
    const DWORD n = ::GetEnvironmentVariableW(L"ProgramFiles", programFiles, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return fail(L"reading ProgramFiles");
    const std::wstring pwsh = std::wstring(programFiles, n) + L"\\PowerShell\\7\\pwsh.exe";
    std::wstring line = L"\"" + pwsh + L"\"" + afterProgramName(::GetCommandLineW());

    Handle job(::CreateJobObjectW(nullptr, nullptr));
    if (!job.get()) return fail(L"CreateJobObjectW");
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        return fail(L"SetInformationJobObject");
    }

    STARTUPINFOW info{};
    info.cb = sizeof info;
    info.dwFlags = STARTF_USESTDHANDLES;
    info.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    info.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    info.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    // The only inheritable handles the launcher holds are the three it was
    // given; the job's is not.
    if (!::CreateProcessW(pwsh.c_str(), line.data(), nullptr, nullptr, TRUE,
                          CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &info,
                          &process)) {
        return fail(L"CreateProcessW");
    }
    Handle child(process.hProcess);
    Handle thread(process.hThread);
    if (!::AssignProcessToJobObject(job.get(), child.get())) {
        const DWORD code = fail(L"AssignProcessToJobObject");
        ::TerminateProcess(child.get(), code);
        return code;
    }
    ::ResumeThread(thread.get());
    ::WaitForSingleObject(child.get(), INFINITE);
    DWORD code = 1;
    if (!::GetExitCodeProcess(child.get(), &code)) return fail(L"GetExitCodeProcess");
    return code;
}

}  // namespace

int main() { return static_cast<int>(launch()); }
