#include <cstdlib>
#include <functional>
#include <string>
#include <variant>

#include "cmd/agent/handlers.h"
#include "internal/http/router.h"
#include "internal/http/server.h"
#include "internal/log/log.h"
#include "internal/sys/env.h"
#include "internal/sys/service.h"
#include "internal/sys/settings.h"

namespace {

// The name the agent is installed under: its service and its Event Log source.
constexpr char kServiceName[] = "qelva-agent";
// The service's folder under the host's program data, where its scripts start.
constexpr char kDataFolder[] = "Qelva Agent";
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT: the dispatcher was called by a
// process that the service manager did not start.
constexpr int kNotStartedAsService = 1063;

// The agent: reads its port, logs where it listens, and serves. `listening`
// is told once the socket listens. Returns only when serving has failed,
// with the failure logged.
qelva::Error serve(const std::function<void()>& listening) {
    using namespace qelva;
    const std::string configured = sys::Getenv("QELVA_AGENT_PORT");
    http::Router router;
    agent::registerRoutes(router);

    const std::string address = ":" + (configured.empty() ? std::string("8080") : configured);
    // Logged before the socket opens, so it also precedes a listening failure.
    log::Printf("agent listening on " + address, log::Kind::StartUp);

    const Status failed = http::ListenAndServe(address, router.AsHandler(), listening);
    const Error fatal = failed ? *failed : Error{"http: server stopped"};
    log::Printf(fatal.text, log::Kind::Fatal);
    return fatal;
}

// The agent as a service: what the service manager does not give it, it
// sets up before the first script can run, then serves.
qelva::Error serveAsService(const std::function<void()>& listening) {
    using namespace qelva;
    // Without the job the service still serves; only its end would leave
    // scripts running, as a console program's end does.
    if (const Status failed = sys::JoinKillOnCloseJob()) {
        log::Printf(failed->text + "; stopping the service will not end running scripts", log::Kind::SetUpFailure);
    }
    // Scripts must never write relative paths into the system directory.
    if (const Status failed = sys::EnterDataFolder(kDataFolder)) {
        log::Printf(failed->text, log::Kind::Fatal);
        return *failed;
    }
    return serve(listening);
}

qelva::sys::EventLog::Kind eventKind(qelva::log::Kind kind) {
    using Event = qelva::sys::EventLog::Kind;
    switch (kind) {
        case qelva::log::Kind::StartUp:
            return Event::StartUp;
        case qelva::log::Kind::AcceptRetry:
            return Event::AcceptRetry;
        case qelva::log::Kind::EncodeFailure:
            return Event::EncodeFailure;
        case qelva::log::Kind::SetUpFailure:
            return Event::SetUpFailure;
        case qelva::log::Kind::Fatal:
            return Event::Fatal;
        case qelva::log::Kind::Line:
            break;
    }
    return Event::Line;
}

}  // namespace

int main() {
    using namespace qelva;
    sys::IgnoreBrokenPipe();
    sys::SetStartConditions();
    sys::RaiseDescriptorLimit();

    const sys::Start start = sys::HowStarted();
    if (start != sys::Start::Console) {
        // The same agent under the service manager, its lines in the Event
        // Log; the service ends the process itself.
        std::variant<sys::EventLog, Error> events = sys::EventLog::Open(kServiceName);
        if (const auto* opened = std::get_if<sys::EventLog>(&events)) {
            log::SetSink([opened](log::Kind kind, std::string_view message) {
                opened->Write(eventKind(kind), message);
            });
        }
        const Error failed = sys::RunService(kServiceName, serveAsService);
        // Not a service after all: the manager did not start this process.
        // It is the console program, whatever started it without a console.
        if (start == sys::Start::MaybeService && failed.systemCode == kNotStartedAsService) {
            log::SetSink(nullptr);
        } else {
            log::Printf(failed.text, log::Kind::Fatal);
            return 1;
        }
    }

    serve([] {});
    std::exit(1);
}
