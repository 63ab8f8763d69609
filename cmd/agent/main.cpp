#include <cstdlib>
#include <string>

#include "cmd/agent/handlers.h"
#include "internal/http/router.h"
#include "internal/http/server.h"
#include "internal/log/log.h"
#include "internal/sys/env.h"
#include "internal/sys/settings.h"

int main() {
    using namespace qelva;
    sys::IgnoreBrokenPipe();
    sys::SetStartConditions();
    sys::RaiseDescriptorLimit();

    const std::string configured = sys::Getenv("QELVA_AGENT_PORT");
    http::Router router;
    agent::registerRoutes(router);

    const std::string address = ":" + (configured.empty() ? std::string("8080") : configured);
    // Logged before the socket opens, so it also precedes a listening failure.
    log::Printf("agent listening on " + address);

    const Status failed = http::ListenAndServe(address, router.AsHandler());
    log::Printf(failed ? failed->text : std::string("http: server stopped"));
    std::exit(1);
}
