#include "internal/sys/service.h"

#include <utility>

namespace qelva::sys {

// No manager here expects a program to report to it: the agent runs as the
// console program it is, under a service manager too.
Start HowStarted() { return Start::Console; }

// Never asked for here: the service manager's unit contains the scripts
// (KillMode=control-group) and sets their working directory.
Result<> JoinKillOnCloseJob() { return {}; }
Result<> EnterDataFolder(std::string_view) { return {}; }

Result<EventLog> EventLog::Open(std::string_view) {
    return Error{"no event log on this host"};
}

EventLog::EventLog(EventLog&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
EventLog& EventLog::operator=(EventLog&& other) noexcept {
    handle_ = std::exchange(other.handle_, nullptr);
    return *this;
}
EventLog::~EventLog() = default;
void EventLog::Write(Kind, std::string_view) const {}

Error RunService(std::string_view, ServiceBody) { return Error{"not a service: no service manager on this host"}; }

}  // namespace qelva::sys
