#include <cstdlib>
#include <functional>
#include <string>
#include <variant>

#include "cmd/agent/access.h"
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

// The agent: reads its port, logs where it listens, and serves. `listening`
// is told once the socket listens. Returns only when serving has failed,
// with the failure logged.
qelva::Error serve(const std::function<void()>& listening) {
    using namespace qelva;
    const std::string configured = sys::Getenv("QELVA_AGENT_PORT");
    http::Router router;
    agent::registerRoutes(router);

    // Who may call, from settings that are off unless set; a bad one ends
    // start-up before anything listens.
    std::variant<http::Access, Error> access = agent::ReadAccess();
    if (const Error* bad = std::get_if<Error>(&access)) {
        log::Printf(bad->text);
        return *bad;
    }

    const std::string address = ":" + (configured.empty() ? std::string("8080") : configured);
    // Logged before the socket opens, so it also precedes a listening failure.
    log::Printf("agent listening on " + agent::ListenAddressText(std::get<http::Access>(access), address));

    const Status failed = http::ListenAndServe(address, router.AsHandler(),
                                               std::move(std::get<http::Access>(access)), listening);
    const Error fatal{failed ? failed->text : std::string("http: server stopped")};
    log::Printf(fatal.text);
    return fatal;
}

}  // namespace

int main() {
    using namespace qelva;
    sys::IgnoreBrokenPipe();
    sys::SetStartConditions();
    sys::RaiseDescriptorLimit();

    if (sys::StartedByServiceManager()) {
        // The same agent under the service manager, its lines in the Event
        // Log; the service ends the process itself.
        std::variant<sys::EventLog, Error> events = sys::EventLog::Open(kServiceName);
        if (const auto* opened = std::get_if<sys::EventLog>(&events)) {
            log::SetSink([opened](std::string_view message) { opened->Write(message); });
        }
        log::Printf(sys::RunService(kServiceName, serve).text);
        return 1;
    }

    serve([] {});
    std::exit(1);
}
