#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "cmd/agent/access.h"
#include "cmd/agent/handlers.h"
#include "internal/http/router.h"
#include "internal/http/server.h"
#include "internal/log/log.h"
#include "internal/runner/containment.h"
#include "internal/sys/env.h"
#include "internal/sys/memory.h"
#include "internal/sys/notify.h"
#include "internal/sys/service.h"
#include "internal/sys/settings.h"
#include "version.h"

namespace {

// The name the agent is installed under: its service and its Event Log source.
constexpr char kServiceName[] = "qelva-agent";
// The service's folder under the host's program data, where its scripts start.
constexpr char kDataFolder[] = "Qelva Agent";
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT: the dispatcher was called by a
// process that the service manager did not start.
constexpr int kNotStartedAsService = 1063;

constexpr std::string_view kUsage =
    "usage: qelva-agent [--help | --version]\n"
    "\n"
    "Serves HTTP until it is ended: POST /run runs a check script in bash or powershell\n"
    "under a time limit and answers with its output; GET /health answers a probe.\n"
    "It has no authentication: admit only the controller to its port.\n"
    "\n"
    "Settings (environment variables, read once at start-up; all but the port are off when unset):\n"
    "  QELVA_AGENT_PORT           TCP port on every interface (default 8080)\n"
    "  QELVA_AGENT_ADDRESS        listen on this address only\n"
    "  QELVA_AGENT_ALLOW          addresses and CIDR blocks allowed to connect\n"
    "  QELVA_AGENT_TLS_CERT       PEM certificate chain: HTTPS only (with QELVA_AGENT_TLS_KEY)\n"
    "  QELVA_AGENT_TLS_KEY        PEM private key of that certificate\n"
    "  QELVA_AGENT_TLS_CLIENT_CA  PEM bundle: clients must present a certificate it signed\n"
    "  QELVA_AGENT_TLS_THUMBPRINT Windows: certificate in the machine store, by thumbprint\n"
    "  QELVA_AGENT_LOG_RUNS       1: one log line per run (0 or empty: off)\n"
    "  QELVA_AGENT_KILL_TREE      1: a deadline ends the script's whole process tree\n"
    "  QELVA_AGENT_MAX_OUTPUT     bytes of stdout and of stderr kept per run\n"
    "\n"
    "The agent logs to standard error (the journal or the Event Log when it runs as a service).\n"
    "More: man 8 qelva-agent, and the README (README.md in the sources,\n"
    "/usr/share/doc/qelva-agent/README.md.gz when installed from the Debian package).\n";

// A switch: unset, empty or "0" is off, "1" is on; anything else is refused
// rather than guessed at ("yes", "true", " 1").
std::variant<bool, qelva::Error> readSwitch(const char* name) {
    const std::string value = qelva::sys::Getenv(name);
    if (value.empty() || value == "0") return false;
    if (value == "1") return true;
    return qelva::Error{std::string(name) + ": invalid value " + qelva::log::Quote(value) + ": want 1, 0 or unset"};
}

// The agent: reads its settings, logs where it listens, and serves.
// `listening` is told once the socket listens. Returns only when it cannot
// start or serving has failed, with the failure logged.
qelva::Error serve(const std::function<void()>& listening) {
    using namespace qelva;
    // The opt-in containment of runs, set before any thread of the agent's
    // starts: they inherit what it sets.
    std::variant<runner::Containment, Error> containment = runner::ReadContainment(sys::LookupEnv);
    if (const Error* bad = std::get_if<Error>(&containment)) {
        log::Printf(bad->text, log::Kind::Fatal);
        return *bad;
    }
    agent::Options options;
    options.containment = std::get<runner::Containment>(containment);
    if (options.containment.killTree) {
        if (Result<> watching = runner::EndTreesWithAgent(); !watching) {
            log::Printf(watching.error().text, log::Kind::Fatal);
            return std::move(watching).error();
        }
    }

    std::variant<bool, Error> logRuns = readSwitch("QELVA_AGENT_LOG_RUNS");
    if (const Error* bad = std::get_if<Error>(&logRuns)) {
        log::Printf(bad->text, log::Kind::Fatal);
        return *bad;
    }
    options.logRuns = std::get<bool>(logRuns);

    const std::string configured = sys::Getenv("QELVA_AGENT_PORT");
    http::Router router;
    agent::registerRoutes(router, options);

    // Who may call, from settings that are off unless set; a bad one ends
    // start-up before anything listens.
    std::variant<http::Access, Error> access = agent::ReadAccess();
    if (const Error* bad = std::get_if<Error>(&access)) {
        log::Printf(bad->text, log::Kind::Fatal);
        return *bad;
    }

    const std::string address = ":" + (configured.empty() ? std::string("8080") : configured);
    // Logged before the socket opens, so it also precedes a listening failure.
    log::Printf("agent listening on " + agent::ListenAddressText(std::get<http::Access>(access), address),
                log::Kind::StartUp);

    const Status failed = http::ListenAndServe(address, router.AsHandler(),
                                               std::move(std::get<http::Access>(access)), listening);
    const Error fatal = failed ? *failed : Error{"http: server stopped"};
    log::Printf(fatal.text, log::Kind::Fatal);
    return fatal;
}

// What the command line asks for before anything else happens; nothing
// means serving.
enum class Asked { Serve, Version, Help, Unknown };

Asked readArguments(int argc, char** argv) {
    if (argc <= 1) return Asked::Serve;
    if (argc == 2) {
        const std::string_view argument = argv[1];
        if (argument == "--version") return Asked::Version;
        if (argument == "--help") return Asked::Help;
    }
    return Asked::Unknown;
}

void writeAll(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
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

int main(int argc, char** argv) {
    using namespace qelva;
    switch (readArguments(argc, argv)) {
        case Asked::Serve: break;
        case Asked::Version:
            writeAll(stdout, "qelva-agent " QELVA_AGENT_VERSION "\n");
            return 0;
        case Asked::Help:
            writeAll(stdout, kUsage);
            return 0;
        case Asked::Unknown:
            writeAll(stderr, kUsage);
            return 2;
    }

    sys::IgnoreBrokenPipe();
    sys::SetStartConditions();
    sys::RaiseDescriptorLimit();
    sys::ReturnLargeBlocksWhenFreed();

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

    // Under systemd (Type=notify) the start counts as done once the socket
    // listens; a console has no NOTIFY_SOCKET and nothing is sent.
    serve([] {
        if (const Status failed = sys::NotifyReady()) log::Printf(failed->text);
    });
    std::exit(1);
}
