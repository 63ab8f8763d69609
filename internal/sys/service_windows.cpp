#include <windows.h>
#include <tlhelp32.h>

#include <atomic>
#include <mutex>
#include <string>
#include <utility>

#include "internal/sys/error_text.h"
#include "internal/sys/event_messages_windows.h"  // generated from event_messages_windows.mc
#include "internal/sys/service.h"
#include "internal/sys/wide.h"

namespace qelva::sys {

namespace {

// Owns a kernel handle; closed when its owner goes, on every path.
class Handle {
public:
    explicit Handle(HANDLE h) noexcept : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (h_) ::CloseHandle(h_);
    }
    HANDLE get() const noexcept { return h_; }
    explicit operator bool() const noexcept { return h_ != nullptr; }

private:
    HANDLE h_;
};

// The parent's image name, as the process list records it. Read from the
// list, not by opening the parent: an account with few rights (the service's
// own) may not open the manager's process.
std::wstring parentImageName() {
    const Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return {};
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
    if (!found) return {};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
        if (entry.th32ProcessID == parent) return entry.szExeFile;
    }
    return {};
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
void openSharedConsole() {
    if (!::AllocConsole()) return;
    if (const HWND window = ::GetConsoleWindow()) ::ShowWindow(window, SW_HIDE);
    ::SetConsoleCtrlHandler(ignoreConsoleEvent, TRUE);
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
    current->body([] { current->report(SERVICE_RUNNING); });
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
        // service's own exit code is the console program's exit status.
        service.exitStatus = 1;
        service.report(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, 1);
    }
    endNow(service.exitStatus);
}

}  // namespace

bool StartedByServiceManager() {
    // As the established service frameworks tell: the manager's own process
    // started this one. Asking the dispatcher instead would hold a console
    // start for seconds before it failed. (Windows also runs services in
    // session 0, which Wine does not, so the session is not asked.)
    const std::wstring parent = parentImageName();
    constexpr std::wstring_view manager = L"services.exe";
    return ::CompareStringOrdinal(parent.data(), static_cast<int>(parent.size()), manager.data(),
                                  static_cast<int>(manager.size()), TRUE) == CSTR_EQUAL;
}

std::variant<EventLog, Error> EventLog::Open(std::string_view source) {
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

void EventLog::Write(std::string_view message) const {
    if (handle_ == nullptr) return;
    std::wstring text = Wide(message);
    // The longest text one entry takes; a longer one would be refused whole.
    constexpr std::size_t kLongest = 31839;
    if (text.size() > kLongest) text.resize(kLongest);
    const wchar_t* strings[] = {text.c_str()};
    // The message table's one message is the text itself ("%1"), so that
    // the viewer shows it as it was logged.
    ::ReportEventW(handle_, EVENTLOG_INFORMATION_TYPE, 0, QELVA_EVENT_LINE, nullptr, 1, 0, strings, nullptr);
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
        return Error{"service " + std::string(name) + ": " + ErrorText(static_cast<int>(code))};
    }
    // The dispatcher returns once the service has reported that it stopped;
    // the service's thread is ending the process at this moment.
    endNow(service.exitStatus);
}

}  // namespace qelva::sys
