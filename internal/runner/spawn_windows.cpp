// The creation on Windows, on the set-up pool: a capture pipe for each of
// standard output and standard error, and CreateProcessW with exactly the
// three standard handles named in a handle list; with the kill-tree setting
// the child starts suspended and is put in its run's job first.

#include <windows.h>

#include <atomic>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "internal/runner/follow.h"
#include "internal/runner/pipe_seam_windows.h"
#include "internal/runner/process_windows.h"
#include "internal/runner/run_groups_windows.h"
#include "internal/runner/win32_rules.h"
#include "internal/sys/error_text.h"
#include "internal/sys/wide.h"

namespace qelva::runner {

namespace windows {

namespace {

// Windows' own order of environment names, which its environment routines
// assume of a block: ordinal, through the system's upper-case table.
int systemNameOrder(std::u16string_view a, std::u16string_view b) {
    const int order = ::CompareStringOrdinal(reinterpret_cast<const wchar_t*>(a.data()), static_cast<int>(a.size()),
                                             reinterpret_cast<const wchar_t*>(b.data()), static_cast<int>(b.size()),
                                             TRUE);
    return order - CSTR_EQUAL;
}

std::atomic<seam::PipeCreated> pipeCreated{nullptr};

// The attribute list of a STARTUPINFOEXW, naming the handles a child may
// inherit; the list refers to `handles`, which must outlive its use.
class AttributeList {
public:
    AttributeList() = default;
    AttributeList(const AttributeList&) = delete;
    AttributeList& operator=(const AttributeList&) = delete;
    ~AttributeList() {
        if (list_) ::DeleteProcThreadAttributeList(list_);
    }

    // 0 on success, else the system's error code.
    DWORD init(HANDLE* handles, std::size_t count) {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_ = std::make_unique<unsigned char[]>(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
        if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return ::GetLastError();
        list_ = list;
        if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                         count * sizeof(HANDLE), nullptr, nullptr)) {
            return ::GetLastError();
        }
        return 0;
    }
    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

private:
    std::unique_ptr<unsigned char[]> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// Who may open a capture pipe: the agent's own account and SYSTEM. A named
// pipe's default descriptor lets every local user open it, so another user
// could read a script's output, or open the child's end first and make the
// run fail to start.
class PipeSecurity {
public:
    PipeSecurity() { error_ = build(); }
    PipeSecurity(const PipeSecurity&) = delete;
    PipeSecurity& operator=(const PipeSecurity&) = delete;

    // 0 when the descriptor is ready, else the system's error code.
    DWORD error() const { return error_; }
    // Not inheritable; points into this object, which outlives every use.
    SECURITY_ATTRIBUTES attributes() { return SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), &descriptor_, FALSE}; }

private:
    DWORD build() {
        HANDLE raw = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return ::GetLastError();
        const Handle token(raw);
        DWORD size = 0;
        ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
        user_.resize(size);
        if (!::GetTokenInformation(token.get(), TokenUser, user_.data(), size, &size)) return ::GetLastError();
        const PSID user = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
        DWORD systemSize = SECURITY_MAX_SID_SIZE;
        system_.resize(systemSize);
        if (!::CreateWellKnownSid(WinLocalSystemSid, nullptr, system_.data(), &systemSize)) return ::GetLastError();

        const DWORD aceSize = sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD);
        const DWORD aclSize = sizeof(ACL) + 2 * aceSize + ::GetLengthSid(user) + ::GetLengthSid(system_.data());
        acl_.resize(aclSize);
        auto* acl = reinterpret_cast<ACL*>(acl_.data());
        if (!::InitializeAcl(acl, aclSize, ACL_REVISION) ||
            !::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, user) ||
            !::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, system_.data()) ||
            !::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
            !::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE)) {
            return ::GetLastError();
        }
        return 0;
    }

    DWORD error_ = 0;
    // The storage the descriptor refers to. std::vector's allocation is
    // aligned for any fundamental type, as ACL and SID need.
    std::vector<unsigned char> user_;
    std::vector<unsigned char> system_;
    std::vector<unsigned char> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
};

// Made once: the account does not change while the agent runs.
PipeSecurity& pipeSecurity() {
    static PipeSecurity security;
    return security;
}

// A pipe name someone else holds, or a pipe whose only instance someone else
// opened first (or opened and closed again) before the agent's own end: both
// are met by trying a fresh name.
bool taken(DWORD error) {
    return error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY || error == ERROR_NO_DATA ||
           error == ERROR_PIPE_NOT_CONNECTED;
}

struct Pipe {
    // The agent's end: overlapped, never inheritable.
    Handle read;
    // The child's end: synchronous (what a program expects of its stdout),
    // inheritable so that the handle list may name it.
    Handle write;
};

// An anonymous pipe cannot be read with overlapped I/O, so each run makes a
// named one: a fresh name each time, created as the first and only instance
// (so a name someone else already holds is refused, not shared), open to the
// agent's account alone, closed to remote clients, and connected at once by
// the agent itself.
DWORD makePipe(Pipe& pipe) {
    static std::atomic<unsigned long long> counter{0};
    static const unsigned long long salt = [] {
        std::random_device device;
        return (static_cast<unsigned long long>(device()) << 32) ^ device();
    }();
    PipeSecurity& security = pipeSecurity();
    if (security.error()) return security.error();
    DWORD error = ERROR_PIPE_BUSY;
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::wstring name = L"\\\\.\\pipe\\qelva-agent-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                  std::to_wstring(salt) + L"-" + std::to_wstring(counter.fetch_add(1));
        SECURITY_ATTRIBUTES owner = security.attributes();
        Handle read(::CreateNamedPipeW(
            name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
            static_cast<DWORD>(kMaxRead), 0, &owner));
        if (!read) {
            error = ::GetLastError();
            if (taken(error)) continue;
            return error;
        }
        if (const seam::PipeCreated hook = pipeCreated.load()) hook(name.c_str());
        // Reading attributes too, as the write end of an anonymous pipe
        // allows: some programs ask what kind of handle their stdout is.
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        Handle write(::CreateFileW(name.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0, &inherit, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!write) {
            error = ::GetLastError();
            if (taken(error)) continue;
            return error;
        }
        pipe.read = std::move(read);
        pipe.write = std::move(write);
        return 0;
    }
    return error;
}

std::vector<std::u16string> environmentEntries() {
    std::vector<std::u16string> entries;
    wchar_t* block = ::GetEnvironmentStringsW();
    if (block == nullptr) return entries;
    for (const wchar_t* p = block; *p != L'\0';) {
        const std::wstring_view entry(p);
        entries.push_back(units(entry));
        p += entry.size() + 1;
    }
    ::FreeEnvironmentStringsW(block);
    return entries;
}

std::u16string systemRoot() {
    if (const auto value = variable(L"SYSTEMROOT")) return units(*value);
    // The agent itself was started without it: the Windows directory is what
    // it would have named.
    wchar_t dir[MAX_PATH + 1];
    const UINT n = ::GetSystemWindowsDirectoryW(dir, MAX_PATH + 1);
    if (n == 0 || n > MAX_PATH) return std::u16string();
    return units(std::wstring_view(dir, n));
}

}  // namespace

std::optional<RunError> spawn(const Command& command, Started& started) {
    for (const std::string& arg : command.args) {
        // No command line can carry a NUL: the child would see the script
        // cut short at it.
        if (arg.find('\0') != std::string::npos) {
            return RunError::failed("fork/exec " + sys::Narrow(command.path) + ": invalid argument");
        }
    }
    std::wstring commandLine = sys::Wide(win32::CommandLine(command.name, command.args));
    std::wstring environment = wide(win32::EnvironmentBlock(environmentEntries(), systemRoot(), systemNameOrder));
    const std::wstring& path = command.path;

    // A real handle on the null device, opened for reading: a console
    // pseudo-handle would tie the child to the agent's console input.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle null(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!null) return RunError::failed("open NUL: " + sys::ErrorText(static_cast<int>(::GetLastError())));
    Pipe out;
    Pipe err;
    for (Pipe* pipe : {&out, &err}) {
        if (const DWORD e = makePipe(*pipe)) {
            return RunError::failed("CreateNamedPipe: " + sys::ErrorText(static_cast<int>(e)));
        }
    }

    // Exactly these three are inherited, whatever else of the agent's is
    // inheritable at this instant: another run's pipes, a connection.
    HANDLE inherited[3] = {null.get(), out.write.get(), err.write.get()};
    AttributeList attributes;
    if (const DWORD e = attributes.init(inherited, 3)) return startFailure(command, e);

    STARTUPINFOEXW info{};
    info.StartupInfo.cb = sizeof info;
    info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    info.StartupInfo.hStdInput = null.get();
    info.StartupInfo.hStdOutput = out.write.get();
    info.StartupInfo.hStdError = err.write.get();
    info.lpAttributeList = attributes.get();

    Handle job;
    DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT;
    if (command.containment.killTree) {
        if (const DWORD e = groups::makeRunJob(job)) return RunError::failed(callFailure("CreateJobObject", e));
        // Held until it is in the job, so that nothing it starts escapes.
        flags |= CREATE_SUSPENDED;
    }

    // No flag for a new console, window or process group: the child shares
    // the agent's console, as a program started from it would.
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags, environment.data(),
                          nullptr, &info.StartupInfo, &process)) {
        return startFailure(command, ::GetLastError());
    }
    Handle thread(process.hThread);
    started.process.reset(process.hProcess);
    if (job) {
        // Either way the child has run no instruction of its own yet: a child
        // left suspended would hold its run until the deadline for nothing.
        const auto abandon = [&](const char* call) {
            const DWORD e = ::GetLastError();
            ::TerminateProcess(started.process.get(), 1);
            ::WaitForSingleObject(started.process.get(), INFINITE);
            started.process.reset();
            return RunError::failed(callFailure(call, e));
        };
        if (!::AssignProcessToJobObject(job.get(), started.process.get())) return abandon("AssignProcessToJobObject");
        if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) return abandon("ResumeThread");
        started.job = std::move(job);
    }
    started.outRead = std::move(out.read);
    started.errRead = std::move(err.read);
    // The agent's copies of the write ends and of NUL close here: end of file
    // must come as soon as the child and what it started let go.
    return std::nullopt;
}

}  // namespace windows

void seam::SetPipeCreated(PipeCreated hook) { windows::pipeCreated.store(hook); }

}  // namespace qelva::runner
