#pragma once

// Running under the host's service manager. On Windows an installed agent is
// started by the Service Control Manager, which ends a program that does not
// report to it; started any other way, the agent is a console program and
// nothing here is used. On other hosts the agent is never such a service:
// their service managers run a console program as it is.

#include <functional>
#include <optional>
#include <string_view>

#include "internal/error/error.h"

namespace qelva::sys {

// How this process was started, as far as it can tell at once.
enum class Start {
    Console,       // by anything but the service manager: the console program
    Service,       // by the service manager: run the service
    MaybeService,  // unknown: try the service's dispatcher, and be the console
                   // program if the manager does not answer it
};

// What start-up can see of its start.
struct StartSigns {
    // Whether the parent process is the service manager; empty when the
    // process list could not be read.
    std::optional<bool> parentIsManager;
    bool hasConsole = false;
    bool hasStandardHandles = false;
};

// A process without a console and without standard handles, whose parent
// is unknown, is what the service manager starts: a console program started
// so would be killed after 30 s with nothing logged if it did not report.
inline Start classifyStart(const StartSigns& signs) {
    if (signs.parentIsManager) return *signs.parentIsManager ? Start::Service : Start::Console;
    return signs.hasConsole || signs.hasStandardHandles ? Start::Console : Start::MaybeService;
}

// How this process was started. Asked at start-up of every run, so it must
// answer at once, also from a console.
Start HowStarted();

// Service mode only, before any script runs. Puts the process into a job
// object of its own whose last handle kills everything in it as it closes:
// the process holds that handle until it ends, however it ends, so a stop,
// an upgrade or an uninstallation leaves no script or process of a script
// running. A job of a script's own inside it stays possible (jobs nest).
Result<> JoinKillOnCloseJob();

// Service mode only, before any script runs. Makes `folder` under the
// host's program data folder (C:\ProgramData) the current directory, which
// scripts inherit, instead of the system directory the service manager
// starts a service in. The installer makes the folder and limits who may
// write there; if it is missing, it is made, writable by this account and
// administrators only. One already there is refused (an error naming why)
// unless it is a folder (no link) that the system, administrators or this
// account own; if it takes its access from the program data folder, it is
// given the same as a made one.
Result<> EnterDataFolder(std::string_view folder);

// One event source of the host's application log, registered while its
// owner lives. Each entry carries one message as its whole text.
class EventLog {
public:
    // Registers `source`; the error's text says why it could not be.
    static Result<EventLog> Open(std::string_view source);

    EventLog(EventLog&& other) noexcept;
    EventLog& operator=(EventLog&& other) noexcept;
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;
    ~EventLog();

    // What an entry is, each with its own level and event id in the
    // message table: "agent listening on" is information, a retried accept
    // and a reply that could not be written are warnings, a part of the
    // service's set-up that failed is a warning, the fatal line an error.
    enum class Kind { Line, StartUp, AcceptRetry, EncodeFailure, SetUpFailure, Fatal };

    // One entry. A failure is dropped: the log is where it would have been
    // reported.
    void Write(Kind kind, std::string_view message) const;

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
// reports that it stopped with its own exit code, the returned error's system
// code (so the manager's event names the cause: 10048 for a port in use), or
// 1 where it has none, and the process ends with status 1. Before the body
// starts, the process gets a console of its own that no one sees, which the
// scripts it runs share instead of each getting a new one, and which they
// inherit set to ignore Ctrl+C: one script's console event cannot end the
// others.
//
// Returns only when the dispatcher cannot run the service at all, with the
// reason (its system code set); on a host without a service manager, always.
Error RunService(std::string_view name, ServiceBody body);

}  // namespace qelva::sys
