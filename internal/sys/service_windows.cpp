#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>
#include <tlhelp32.h>

#include <atomic>
#include <mutex>
#include <string>
#include <utility>

#include "internal/sys/error_text.h"
#include "internal/sys/event_messages_windows.h"  // generated from event_messages_windows.mc
#include "internal/sys/service.h"
#include "internal/sys/unique_handle_windows.h"
#include "internal/sys/wide.h"

namespace qelva::sys {

namespace {

using Handle = UniqueHandle;

// The parent's image name, as the process list records it: empty when the
// parent has gone, nothing when the list cannot be read. Read from the list,
// not by opening the parent: an account with few rights (the service's own)
// may not open the manager's process.
std::optional<std::wstring> parentImageName() {
    const Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return std::nullopt;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    DWORD parent = 0;
    bool found = false;
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
        if (entry.th32ProcessID == ::GetCurrentProcessId()) {
            parent = entry.th32ParentProcessID;
            found = true;
            break;
        }
    }
    if (!found) return std::nullopt;
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
        if (entry.th32ProcessID == parent) return std::wstring(entry.szExeFile);
    }
    return std::wstring();
}

bool hasStandardHandle() {
    for (const DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        const HANDLE h = ::GetStdHandle(which);
        if (h != nullptr && h != INVALID_HANDLE_VALUE) return true;
    }
    return false;
}

bool hasConsole() {
    DWORD attached[1];
    return ::GetConsoleProcessList(attached, 1) != 0;
}

// The whole service as the dispatcher's callbacks reach it: they take no
// context of ours. Set while RunService runs the dispatcher.
struct Service {
    std::wstring name;
    ServiceBody body;
    Handle stopRequested{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    SERVICE_STATUS_HANDLE status = nullptr;
    std::mutex lock;  // the status and its checkpoint, reported from three threads
    DWORD checkpoint = 0;
    std::atomic<UINT> exitStatus{0};
    // The service's own exit code once the body has returned.
    std::atomic<DWORD> ownExit{1};

    void report(DWORD state, DWORD win32Exit = NO_ERROR, DWORD ownExit = 0) {
        const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
        std::lock_guard guard(lock);
        SERVICE_STATUS s{};
        s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        s.dwCurrentState = state;
        s.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
        s.dwWin32ExitCode = win32Exit;
        s.dwServiceSpecificExitCode = ownExit;
        s.dwCheckPoint = pending ? ++checkpoint : 0;
        s.dwWaitHint = pending ? 30000 : 0;
        ::SetServiceStatus(status, &s);
    }
};

Service* current = nullptr;

// Ends the process at once, as ending it from outside would: no thread is
// asked to finish, nothing is drained or waited for.
[[noreturn]] void endNow(UINT code) {
    ::TerminateProcess(::GetCurrentProcess(), code);
    ::ExitProcess(code);  // not reached: the process has ended
}

// The console is the service's own and nobody types into it. A script can
// still send a console event to everything attached to it; the service
// stops through its manager only.
BOOL WINAPI ignoreConsoleEvent(DWORD) { return TRUE; }

// A process without a console gives every console program it starts a new
// console, a new console host per run. One console for the service's life,
// which its runs inherit as they would the agent's console anywhere else;
// its window stays hidden. A service runs where no user's desktop is, so
// nothing would show even before it is hidden.
//
// Every run is attached to that console, so a console event that one script
// sends to it (GenerateConsoleCtrlEvent with group 0) reaches them all. The
// process ignores Ctrl+C, which the children it creates inherit, so Ctrl+C
// ends no run unless the script itself turns handling back on. Ctrl+Break
// cannot be ignored that way: a script that sends it still ends the runs
// that do not handle it.
void openSharedConsole() {
    if (!::AllocConsole()) return;
    if (const HWND window = ::GetConsoleWindow()) ::ShowWindow(window, SW_HIDE);
    ::SetConsoleCtrlHandler(ignoreConsoleEvent, TRUE);
    ::SetConsoleCtrlHandler(nullptr, TRUE);
}

// Runs on the dispatcher's thread. It only records the request and returns:
// ending the process before the handler has returned would break the
// manager's line to the service (the stop would be reported as failed).
DWORD WINAPI control(DWORD code, DWORD, void*, void*) {
    switch (code) {
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN:
            current->report(SERVICE_STOP_PENDING);
            ::SetEvent(current->stopRequested.get());
            return NO_ERROR;
        case SERVICE_CONTROL_INTERROGATE:
            return NO_ERROR;
        default:
            return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

DWORD WINAPI runBody(void*) {
    const Error failed = current->body([] { current->report(SERVICE_RUNNING); });
    current->ownExit = failed.systemCode > 0 ? static_cast<DWORD>(failed.systemCode) : 1;
    return 0;
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
    Service& service = *current;
    service.status = ::RegisterServiceCtrlHandlerExW(service.name.c_str(), control, nullptr);
    // Nothing can be reported without the handle: the manager sees the
    // process end unexpectedly.
    if (service.status == nullptr || !service.stopRequested) endNow(1);
    service.report(SERVICE_START_PENDING);
    openSharedConsole();

    const Handle body(::CreateThread(nullptr, 0, runBody, nullptr, 0, nullptr));
    DWORD which = WAIT_OBJECT_0 + 1;
    if (body) {
        const HANDLE ends[] = {service.stopRequested.get(), body.get()};
        which = ::WaitForMultipleObjects(2, ends, FALSE, INFINITE);
    }
    if (which == WAIT_OBJECT_0) {
        service.exitStatus = 0;
        service.report(SERVICE_STOPPED);
    } else {
        // The body ended: serving failed, and the body logged why. The
        // service's own exit code is the system's error behind it, which the
        // manager's event names (7024); the process ends with the console
        // program's exit status.
        service.exitStatus = 1;
        service.report(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, service.ownExit);
    }
    endNow(service.exitStatus);
}

}  // namespace

Start HowStarted() {
    // As the established service frameworks tell: the manager's own process
    // started this one. Asking the dispatcher instead would hold a console
    // start for seconds before it failed. (Windows also runs services in
    // session 0, which Wine does not, so the session is not asked.)
    StartSigns signs;
    if (const std::optional<std::wstring> parent = parentImageName()) {
        constexpr std::wstring_view manager = L"services.exe";
        signs.parentIsManager = ::CompareStringOrdinal(parent->data(), static_cast<int>(parent->size()),
                                                       manager.data(), static_cast<int>(manager.size()),
                                                       TRUE) == CSTR_EQUAL;
    }
    signs.hasConsole = hasConsole();
    signs.hasStandardHandles = hasStandardHandle();
    return classifyStart(signs);
}

Result<> JoinKillOnCloseJob() {
    // Not inheritable, and never closed: the process's end closes it, and
    // the job's last handle takes every process in it along.
    const HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr) return Error{"job object: " + ErrorText(static_cast<int>(::GetLastError()))};
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) ||
        !::AssignProcessToJobObject(job, ::GetCurrentProcess())) {
        const DWORD code = ::GetLastError();
        ::CloseHandle(job);
        return Error{"job object: " + ErrorText(static_cast<int>(code)), static_cast<int>(code)};
    }
    return {};
}

namespace {

// The process's own account, as the text form of its SID ("" if unknown).
std::wstring ownAccount() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    alignas(TOKEN_USER) unsigned char buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD size = 0;
    std::wstring text;
    wchar_t* sid = nullptr;
    if (::GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size) &&
        ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &sid)) {
        text = sid;
        ::LocalFree(sid);
    }
    ::CloseHandle(token);
    return text;
}

bool isAccount(PSID sid, const std::wstring& account) {
    wchar_t* text = nullptr;
    if (account.empty() || !::ConvertSidToStringSidW(sid, &text)) return false;
    const bool same = account == text;
    ::LocalFree(text);
    return same;
}

// A folder that was already there: ProgramData lets every user make folders
// in it, so one made ahead by another user (its owner, free to change its
// access back) is refused, as is a link in its place. One owned by the
// system, administrators or this account is kept; if it takes its access
// from ProgramData (every user may add files there) it gets its own, as a
// missing one is made. The installer's folder has its own access already
// and is left as it is.
Result<> checkDataFolder(const std::wstring& path) {
    const auto refused = [&path](const std::string& why, DWORD code) {
        return Error{"working directory " + Narrow(path) + ": " + why, static_cast<int>(code)};
    };
    // The folder itself, not what a link in its place points to.
    const HANDLE folder = ::CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (folder == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        return refused(ErrorText(static_cast<int>(code)), code);
    }
    struct Closer {
        HANDLE handle;
        ~Closer() { ::CloseHandle(handle); }
    } closer{folder};
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(folder, &information)) {
        const DWORD code = ::GetLastError();
        return refused(ErrorText(static_cast<int>(code)), code);
    }
    if (!(information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return refused("not a folder (a file or a link is in its place); remove it, and reinstall or start again",
                       ERROR_DIRECTORY);
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (const DWORD code = ::GetSecurityInfo(folder, SE_FILE_OBJECT,
                                             OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                                             &dacl, nullptr, &descriptor);
        code != ERROR_SUCCESS)
        return refused(ErrorText(static_cast<int>(code)), code);
    struct Freer {
        PSECURITY_DESCRIPTOR descriptor;
        ~Freer() { ::LocalFree(descriptor); }
    } freer{descriptor};
    const std::wstring self = ownAccount();
    if (!owner || !(::IsWellKnownSid(owner, WinLocalSystemSid) || ::IsWellKnownSid(owner, WinBuiltinAdministratorsSid) ||
                    isAccount(owner, self)))
        return refused("owned by an account other than the system, the administrators or the service's own; "
                       "remove it, and reinstall or start again",
                       ERROR_ACCESS_DENIED);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (dacl && ::GetSecurityDescriptorControl(descriptor, &control, &revision) && (control & SE_DACL_PROTECTED))
        return {};
    if (self.empty()) return refused("the service's own account cannot be read", ERROR_ACCESS_DENIED);
    const std::wstring access = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + self + L")";
    PSECURITY_DESCRIPTOR wanted = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(access.c_str(), SDDL_REVISION_1, &wanted, nullptr)) {
        const DWORD code = ::GetLastError();
        return refused(ErrorText(static_cast<int>(code)), code);
    }
    struct WantedFreer {
        PSECURITY_DESCRIPTOR descriptor;
        ~WantedFreer() { ::LocalFree(descriptor); }
    } wantedFreer{wanted};
    BOOL present = FALSE, defaulted = FALSE;
    PACL wantedDacl = nullptr;
    ::GetSecurityDescriptorDacl(wanted, &present, &wantedDacl, &defaulted);
    // Changing access is asked for only here: the installer's folder gives
    // the service's account no right to.
    const HANDLE writable = ::CreateFileW(path.c_str(), READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                          nullptr);
    if (writable == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        return refused("takes its access from the program data folder, where every user may add files, and cannot "
                       "be given its own: " + ErrorText(static_cast<int>(code)),
                       code);
    }
    struct WritableCloser {
        HANDLE handle;
        ~WritableCloser() { ::CloseHandle(handle); }
    } writableCloser{writable};
    // Still the folder checked above, not one put in its place since.
    BY_HANDLE_FILE_INFORMATION again{};
    if (!::GetFileInformationByHandle(writable, &again) ||
        again.dwVolumeSerialNumber != information.dwVolumeSerialNumber ||
        again.nFileIndexHigh != information.nFileIndexHigh || again.nFileIndexLow != information.nFileIndexLow)
        return refused("replaced while it was checked", ERROR_ACCESS_DENIED);
    if (const DWORD code = ::SetSecurityInfo(writable, SE_FILE_OBJECT,
                                             DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                             nullptr, wantedDacl, nullptr);
        code != ERROR_SUCCESS)
        return refused("takes its access from the program data folder, where every user may add files, and cannot "
                       "be given its own: " + ErrorText(static_cast<int>(code)),
                       code);
    return {};
}

}  // namespace

Result<> EnterDataFolder(std::string_view folder) {
    // The folder the installer knows as CommonAppDataFolder.
    wchar_t root[MAX_PATH];
    const HRESULT found = ::SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, root);
    if (FAILED(found)) {
        const int code = HRESULT_CODE(found);
        return Error{"working directory: the program data folder: " + ErrorText(code), code};
    }
    const std::wstring path = std::wstring(root) + L"\\" + Wide(folder);
    const auto failure = [&path](DWORD code) {
        return Error{"working directory " + Narrow(path) + ": " + ErrorText(static_cast<int>(code)),
                     static_cast<int>(code)};
    };
    if (::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
        // Made by hand, not by the installer: only the system, administrators
        // and this account may change it, as the installer would have set.
        // ProgramData lets every user write into the folders made in it.
        constexpr wchar_t kAccess[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;OW)";
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kAccess, SDDL_REVISION_1, &descriptor, nullptr)) {
            return failure(::GetLastError());
        }
        SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
        const BOOL made = ::CreateDirectoryW(path.c_str(), &attributes);
        const DWORD code = ::GetLastError();
        ::LocalFree(descriptor);
        if (!made && code != ERROR_ALREADY_EXISTS) return failure(code);
    }
    if (Result<> trusted = checkDataFolder(path); !trusted) return trusted;
    if (!::SetCurrentDirectoryW(path.c_str())) return failure(::GetLastError());
    return {};
}

Result<EventLog> EventLog::Open(std::string_view source) {
    const HANDLE handle = ::RegisterEventSourceW(nullptr, Wide(source).c_str());
    if (handle == nullptr) return Error{"event log source " + std::string(source) + ": " + ErrorText(::GetLastError())};
    return EventLog(handle);
}

EventLog::EventLog(EventLog&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

EventLog& EventLog::operator=(EventLog&& other) noexcept {
    if (this != &other) {
        if (handle_) ::DeregisterEventSource(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

EventLog::~EventLog() {
    if (handle_) ::DeregisterEventSource(handle_);
}

void EventLog::Write(Kind kind, std::string_view message) const {
    if (handle_ == nullptr) return;
    std::wstring text = Wide(message);
    // The longest text one entry takes; a longer one would be refused whole.
    constexpr std::size_t kLongest = 31839;
    if (text.size() > kLongest) text.resize(kLongest);
    const wchar_t* strings[] = {text.c_str()};
    // Each message of the table is the text itself ("%1"), so that the
    // viewer shows it as it was logged.
    WORD type = EVENTLOG_INFORMATION_TYPE;
    DWORD id = QELVA_EVENT_LINE;
    switch (kind) {
        case Kind::Line:
            break;
        case Kind::StartUp:
            id = QELVA_EVENT_START_UP;
            break;
        case Kind::AcceptRetry:
            type = EVENTLOG_WARNING_TYPE;
            id = QELVA_EVENT_ACCEPT_RETRY;
            break;
        case Kind::EncodeFailure:
            type = EVENTLOG_WARNING_TYPE;
            id = QELVA_EVENT_ENCODE_FAILURE;
            break;
        case Kind::SetUpFailure:
            type = EVENTLOG_WARNING_TYPE;
            id = QELVA_EVENT_SET_UP_FAILURE;
            break;
        case Kind::Fatal:
            type = EVENTLOG_ERROR_TYPE;
            id = QELVA_EVENT_FATAL;
            break;
    }
    ::ReportEventW(handle_, type, 0, id, nullptr, 1, 0, strings, nullptr);
}

Error RunService(std::string_view name, ServiceBody body) {
    Service service;
    service.name = Wide(name);
    service.body = std::move(body);
    current = &service;
    SERVICE_TABLE_ENTRYW table[] = {{service.name.data(), serviceMain}, {nullptr, nullptr}};
    if (!::StartServiceCtrlDispatcherW(table)) {
        const DWORD code = ::GetLastError();
        current = nullptr;
        return Error{"service " + std::string(name) + ": " + ErrorText(static_cast<int>(code)), static_cast<int>(code)};
    }
    // The dispatcher returns once the service has reported that it stopped;
    // the service's thread is ending the process at this moment.
    endNow(service.exitStatus);
}

}  // namespace qelva::sys
