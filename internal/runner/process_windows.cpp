// The process interface on Windows: the PATHEXT and PATH search and
// CreateProcessW with exactly the three standard handles named in a handle
// list (on the set-up pool), then the child's end, its two pipes and the
// deadline awaited side by side on the event loop (overlapped named pipes and
// the process handle, both on the completion port; no thread per run).

#include <windows.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/object_handle.hpp>
#include <boost/asio/windows/stream_handle.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "internal/runner/containment.h"
#include "internal/runner/drain.h"
#include "internal/runner/pipe_seam_windows.h"
#include "internal/runner/process.h"
#include "internal/runner/win32_rules.h"
#include "internal/sys/error_text.h"
#include "internal/sys/wide.h"

namespace qelva::runner {

namespace asio = boost::asio;
using asio::windows::object_handle;
using asio::windows::stream_handle;
using boost::system::error_code;

namespace {

std::wstring wide(std::u16string_view units) { return std::wstring(units.begin(), units.end()); }
std::u16string units(std::wstring_view wide) { return std::u16string(wide.begin(), wide.end()); }

RunError startFailure(const Command& command, DWORD code) {
    return RunError::failed("fork/exec " + sys::Narrow(command.path) + ": " + sys::ErrorText(static_cast<int>(code)));
}

// A variable as the host holds it, UTF-16 and unconverted: a path in it may
// hold what UTF-8 cannot carry. Unset is told from empty.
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

// Windows' own order of environment names, which its environment routines
// assume of a block: ordinal, through the system's upper-case table.
int systemNameOrder(std::u16string_view a, std::u16string_view b) {
    const int order = ::CompareStringOrdinal(reinterpret_cast<const wchar_t*>(a.data()), static_cast<int>(a.size()),
                                             reinterpret_cast<const wchar_t*>(b.data()), static_cast<int>(b.size()),
                                             TRUE);
    return order - CSTR_EQUAL;
}

std::atomic<seam::PipeCreated> pipeCreated{nullptr};

// Owns a kernel handle; closed when its owner goes, on every path.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) noexcept : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    Handle(Handle&& other) noexcept : h_(other.release()) {}
    Handle& operator=(Handle&& other) noexcept {
        reset(other.release());
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }

    HANDLE get() const noexcept { return h_; }
    explicit operator bool() const noexcept { return h_ != nullptr; }
    HANDLE release() noexcept { return std::exchange(h_, nullptr); }
    void reset(HANDLE h = nullptr) noexcept {
        if (h_) ::CloseHandle(h_);
        h_ = h;
    }

private:
    HANDLE h_ = nullptr;
};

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

struct Started {
    Handle process;
    Handle outRead;
    Handle errRead;
    // The run's job, with the kill-tree setting: the child and all it starts.
    Handle job;
};

std::string callFailure(const char* call, DWORD code) {
    return std::string(call) + ": " + sys::ErrorText(static_cast<int>(code));
}

// A job for one run's processes (the kill-tree setting). Made to end them all
// when its last handle closes, which the agent's own end does too, however
// it ends; the deadline ends them at once. Processes in it cannot break away
// (no breakaway limit is given). Where the agent itself runs in a job, this
// one nests inside it (Windows 8 and later). 0, or the system's error code.
DWORD makeRunJob(Handle& job) {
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

// A run that ended before its deadline leaves what its script started in the
// background running, as without the setting: the job stops ending its
// processes on close, and closes.
void letGoOfRunJob(Handle& job) {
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
    if (CurrentContainment().killTree) {
        if (const DWORD e = makeRunJob(job)) return RunError::failed(callFailure("CreateJobObject", e));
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

// The started child, from creation until its end has been seen.
class Child {
public:
    // When the event loop cannot take the handle, the child keeps it only to
    // be terminated; watched() then says no wait is possible.
    Child(const asio::any_io_executor& executor, Handle process, Handle job)
        : handle_(executor), job_(std::move(job)) {
        error_code ec;
        handle_.assign(process.get(), ec);
        if (ec) {
            error_ = RunError::failed("wait: " + ec.message());
            unwatched_ = std::move(process);
        } else {
            process.release();
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // The last resort when a run is abandoned mid-wait (its frame destroyed
    // with the event loop): the child does not run on unwatched.
    ~Child() {
        if (!ended_) terminate();
    }

    bool watched() const { return handle_.is_open(); }
    bool ended() const { return ended_; }
    std::optional<RunError> error() const { return error_; }

    // Exit code 1, once; a failed termination is not retried, and the run
    // then waits for the child to end by itself.
    void terminate() {
        if (ended_ || terminated_) return;
        terminated_ = true;
        // With the kill-tree setting, all the script started first.
        if (job_) ::TerminateJobObject(job_.get(), 1);
        ::TerminateProcess(native(), 1);
    }

    // At the deadline, whether the child still runs or not: what the script
    // left running ends too. Nothing without the kill-tree setting.
    void terminateTree() {
        if (job_) ::TerminateJobObject(job_.get(), 1);
    }

    // The run ended before its deadline: what the script left in the
    // background is left alone.
    void letGoOfTree() { letGoOfRunJob(job_); }

    // Returns once the child has ended, the wait is cancelled, or waiting
    // fails; ended() tells which.
    asio::awaitable<void> wait() {
        if (!watched()) co_return;
        co_await asio::this_coro::throw_if_cancelled(false);
        const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        // Asio's wait on an object handle takes no per-operation cancellation:
        // without this the deadline could not cut the wait short, and the run
        // would last as long as its child.
        asio::cancellation_slot slot = state.slot();
        if (slot.is_connected()) slot.assign([this](asio::cancellation_type) { handle_.cancel(); });
        auto [ec] = co_await handle_.async_wait(asio::as_tuple(asio::use_awaitable));
        if (slot.is_connected()) slot.clear();
        if (ec) co_return;
        DWORD code = 0;
        if (!::GetExitCodeProcess(native(), &code)) {
            error_ = RunError::failed("wait: " + sys::ErrorText(static_cast<int>(::GetLastError())));
        } else if (code != 0) {
            error_ = RunError::exited(code);
        }
        ended_ = true;
    }

private:
    HANDLE native() { return watched() ? handle_.native_handle() : unwatched_.get(); }

    object_handle handle_;
    Handle unwatched_;
    // The run's job (the kill-tree setting): closing it ends whatever is
    // still in it, unless the run let go of it first.
    Handle job_;
    bool ended_ = false;
    bool terminated_ = false;
    std::optional<RunError> error_;
};

// Takes what the pipe holds at this moment and no more: a process the script
// left behind may keep writing for ever, and may hold the pipe open for ever.
// Each read asks for no more than is already there, so none of them waits.
asio::awaitable<void> takeAvailable(stream_handle& pipe, Capture& capture) {
    for (;;) {
        DWORD available = 0;
        if (!::PeekNamedPipe(pipe.native_handle(), nullptr, 0, nullptr, &available, nullptr) || available == 0) {
            co_return;
        }
        auto [ec, n] = co_await pipe.async_read_some(capture.room(available), asio::as_tuple(asio::use_awaitable));
        capture.took(n);
        if (ec || n == 0) co_return;
    }
}

// Whether a file exists at the path and is not a directory.
bool isFile(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    return ::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) &&
           (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

struct FileIdentity {
    // Which record the identity comes from; the two do not compare.
    bool full = false;
    ULONGLONG volume = 0;
    std::array<BYTE, 16> id{};
    bool operator==(const FileIdentity&) const = default;
};

// Errors that say the file system has no 128-bit identity to give.
bool unsupported(DWORD error) {
    return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION;
}

// The volume and identity of the path itself; a link is not followed.
std::optional<FileIdentity> identify(const std::wstring& path) {
    Handle file(::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) return std::nullopt;
    FileIdentity identity;
    // The 64-bit volume serial and 128-bit file id: the older 64-bit index
    // is not unique on ReFS, and two files taken for one would let a program
    // found through the current directory pass as the host's own.
    FILE_ID_INFO full;
    if (::GetFileInformationByHandleEx(file.get(), FileIdInfo, &full, sizeof full)) {
        identity.full = true;
        identity.volume = full.VolumeSerialNumber;
        std::copy(std::begin(full.FileId.Identifier), std::end(full.FileId.Identifier), identity.id.begin());
    } else {
        if (!unsupported(::GetLastError())) return std::nullopt;
        // A file system without that record: its 64-bit index is unique.
        BY_HANDLE_FILE_INFORMATION info;
        if (!::GetFileInformationByHandle(file.get(), &info)) return std::nullopt;
        identity.volume = info.dwVolumeSerialNumber;
        const ULONGLONG index = (static_cast<ULONGLONG>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
        for (std::size_t i = 0; i < 8; ++i) identity.id[i] = static_cast<BYTE>(index >> (8 * i));
    }
    // Some file systems (network shares among them) answer all zeros or all
    // ones for a file they cannot identify: every such file would be "the
    // same file".
    const auto end = identity.id.begin() + (identity.full ? 16 : 8);
    const auto filled = [&](BYTE value) {
        return std::all_of(identity.id.begin(), end, [value](BYTE b) { return b == value; });
    };
    if (filled(0x00) || filled(0xFF)) return std::nullopt;
    return identity;
}

struct Candidate {
    std::wstring path;
    bool absolute = false;
};

}  // namespace

void seam::SetPipeCreated(PipeCreated hook) { pipeCreated.store(hook); }

// The child from its creation until followProcess takes it.
struct StartedProcess::Host {
    Started started;

    Host() = default;
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;
    // Never followed: its run has already answered. Terminated with exit
    // code 1 as at a deadline, and waited for, so that it is gone before
    // its handles close.
    ~Host() {
        if (started.job) ::TerminateJobObject(started.job.get(), 1);
        if (started.process && ::TerminateProcess(started.process.get(), 1)) {
            ::WaitForSingleObject(started.process.get(), INFINITE);
        }
    }
};

StartedProcess::StartedProcess() noexcept = default;
StartedProcess::StartedProcess(std::unique_ptr<Host> host) noexcept : host_(std::move(host)) {}
StartedProcess::StartedProcess(StartedProcess&&) noexcept = default;
StartedProcess& StartedProcess::operator=(StartedProcess&&) noexcept = default;
StartedProcess::~StartedProcess() = default;

Located locateProgram(std::string_view name) {
    const std::string quoted = "exec: \"" + std::string(name) + "\": ";
    // Read as UTF-16 and kept so: a directory or file name may hold an
    // unpaired surrogate, which a round trip through UTF-8 would replace.
    const std::vector<std::u16string> extensions = win32::ExtensionList(units(variable(L"PATHEXT").value_or(L"")));

    // The current directory comes first unless the host asks otherwise by
    // the mere presence of this variable.
    std::vector<std::u16string> dirs;
    if (!variable(L"NoDefaultCurrentDirectoryInExePath")) dirs.push_back(u".");
    for (std::u16string& dir : win32::SplitSearchPath(units(variable(L"PATH").value_or(L"")))) {
        dirs.push_back(std::move(dir));
    }

    const std::u16string bare = text::ToUtf16(name);
    // The first file found, and when that came through a relative entry
    // (the current directory included), the one after it.
    std::vector<Candidate> found;
    for (const std::u16string& dir : dirs) {
        const bool absolute = dir != u"." && win32::IsAbsolutePath(dir);
        for (const std::u16string& extension : extensions) {
            std::wstring path = wide(win32::CandidatePath(dir, bare + extension));
            if (!isFile(path)) continue;
            found.push_back(Candidate{std::move(path), absolute});
            if (found.front().absolute || found.size() == 2) break;
        }
        if (!found.empty() && (found.front().absolute || found.size() == 2)) break;
    }

    Located located;
    if (found.empty()) {
        located.error = RunError::failed(quoted + "executable file not found in %PATH%");
        return located;
    }
    if (found.front().absolute) {
        located.path = std::move(found.front().path);
        return located;
    }
    // A program found through the current directory or a relative entry is
    // whatever the directory the agent runs in holds, not the host's shell;
    // it is taken only when the next file found is that same file reached
    // through an absolute entry.
    if (found.size() == 2 && found.back().absolute) {
        const auto first = identify(found.front().path);
        const auto second = identify(found.back().path);
        if (first && second && *first == *second) {
            located.path = std::move(found.back().path);
            return located;
        }
    }
    located.error = RunError::failed(quoted + "cannot run executable found relative to current directory");
    return located;
}

Created createProcess(const Command& command) {
    Created created;
    auto host = std::make_unique<StartedProcess::Host>();
    if (auto failure = spawn(command, host->started)) {
        created.error = std::move(failure);
        return created;
    }
    created.process = StartedProcess(std::move(host));
    return created;
}

// CreateProcessW itself can block for seconds (a virus scanner looks at the
// program first): creation always goes to the set-up pool here.
std::optional<Created> createWithoutBlocking(Command&) { return std::nullopt; }

asio::awaitable<Outcome> followProcess(StartedProcess process, Deadline deadline) {
    using namespace asio::experimental::awaitable_operators;
    const auto executor = co_await asio::this_coro::executor;
    Outcome outcome;

    Started started = std::move(process.host().started);
    Child child(executor, std::move(started.process), std::move(started.job));
    if (!child.watched()) {
        child.terminate();
        outcome.error = child.error();
        co_return outcome;
    }

    stream_handle outPipe(executor);
    stream_handle errPipe(executor);
    error_code ec;
    outPipe.assign(started.outRead.get(), ec);
    if (!ec) {
        started.outRead.release();
        errPipe.assign(started.errRead.get(), ec);
    }
    if (ec) {
        child.terminate();
        co_await child.wait();
        outcome.error = RunError::failed("read: " + ec.message());
        co_return outcome;
    }
    started.errRead.release();

    asio::steady_timer timer(executor, deadline.at);
    error_code outFailed;
    error_code errFailed;
    {
        const std::optional<std::size_t> limit = CurrentContainment().maxOutput;
        Capture out(outcome.out, outcome.outDropped, limit);
        Capture err(outcome.err, outcome.errDropped, limit);
        auto finished = drain(outPipe, out, outFailed) && drain(errPipe, err, errFailed) && child.wait();
        auto deadlinePassed = timer.async_wait(asio::as_tuple(asio::use_awaitable));
        const auto first = co_await (std::move(finished) || std::move(deadlinePassed));
        outcome.deadlineEnded = first.index() == 1;

        if (outcome.deadlineEnded) child.terminateTree();
        if (!child.ended()) {
            child.terminate();
            co_await child.wait();
        }
        if (outcome.deadlineEnded) {
            co_await takeAvailable(outPipe, out);
            co_await takeAvailable(errPipe, err);
        } else {
            child.letGoOfTree();
        }
    }
    outcome.error = child.ended() ? child.error() : RunError::failed("wait: the child's end was lost");
    outcome.error = withReadFailures(std::move(outcome.error), outFailed, errFailed);
    co_return outcome;
}

}  // namespace qelva::runner
