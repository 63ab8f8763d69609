#pragma once

// Running under the host's service manager. On Windows an installed agent is
// started by the Service Control Manager, which ends a program that does not
// report to it; started any other way, the agent is a console program and
// nothing here is used. On other hosts the agent is never such a service:
// their service managers run a console program as it is.

#include <functional>
#include <string_view>
#include <variant>

#include "internal/text/error.h"

namespace qelva::sys {

// Whether the service manager started this process. Asked at start-up of
// every run, so it must answer at once, also from a console.
bool StartedByServiceManager();

// One event source of the host's application log, registered while its
// owner lives. Each entry carries one message as its whole text.
class EventLog {
public:
    // Registers `source`; the error's text says why it could not be.
    static std::variant<EventLog, Error> Open(std::string_view source);

    EventLog(EventLog&& other) noexcept;
    EventLog& operator=(EventLog&& other) noexcept;
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;
    ~EventLog();

    // One informational entry. A failure is dropped: the log is where it
    // would have been reported.
    void Write(std::string_view message) const;

private:
    explicit EventLog(void* handle) noexcept : handle_(handle) {}
    void* handle_ = nullptr;
};

// What the service runs: the agent itself. It calls `listening` once its
// socket listens, and returns only when serving has failed, with the failure
// already logged.
using ServiceBody = std::function<Error(const std::function<void()>& listening)>;

// Runs `body` as the own-process service `name`, through the service
// manager's dispatcher. The manager sees it starting, then running once
// `listening` is called. A stop or shutdown request is answered with "stop
// pending" at once; then the service reports that it stopped and the process
// ends on the spot, as it would if it were ended from outside: no request is
// drained and no running script waited for. When `body` returns, the service
// reports that it stopped with its own exit code 1 and the process ends with
// status 1. Before the body starts, the process gets a console of its own that
// no one sees, which the scripts it runs share instead of each getting a new
// one.
//
// Returns only when the dispatcher cannot run the service at all, with the
// reason; on a host without a service manager, always.
Error RunService(std::string_view name, ServiceBody body);

}  // namespace qelva::sys
