#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "cmd/agent/handlers.h"
#include "cmd/agent/settings.h"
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

void writeAll(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

// What --help prints, and the usage any other argument gets on standard
// error: around the settings' own lines, which their table makes.
std::string usage() {
    return "usage: qelva-agent [--help | --version | --check]\n"
           "\n"
           "Serves HTTP until it is ended: POST /run runs a check script in bash or powershell\n"
           "under a time limit and answers with its output; GET /health answers a probe.\n"
           "It has no authentication: admit only the controller to its port.\n"
           "--check: reads the settings as start-up does, prints their values, and exits (1: one is bad).\n"
           "\n"
           "Settings (environment variables, read once at start-up; all but the port are off when unset):\n" +
           qelva::agent::SettingsHelp() +
           "\n"
           "The agent logs to standard error (the journal or the Event Log when it runs as a service).\n"
           "More: man 8 qelva-agent, and the README (README.md in the sources,\n"
           "/usr/share/doc/qelva-agent/README.md.gz when installed from the Debian package).\n";
}

// The agent: reads its settings, logs where it listens, and serves.
// `listening` is told once the socket listens. Returns only when it cannot
// start or serving has failed, with the failure logged.
qelva::Error serve(const std::function<void()>& listening) {
    using namespace qelva;
    Result<agent::Settings> read = agent::ReadSettings(sys::LookupEnv);
    if (!read) {
        log::Printf(read.error().text, log::Kind::Fatal);
        return std::move(read).error();
    }
    agent::Settings settings = std::move(read).value();

    // The kill-tree watch, set up before any thread of the agent's starts:
    // they inherit the signal mask it sets.
    if (settings.containment.killTree) {
        if (const std::string form = runner::PrepareTrees(); !form.empty()) log::Printf(form, log::Kind::Line);
        if (Result<> watching = runner::EndTreesWithAgent(); !watching) {
            log::Printf(watching.error().text, log::Kind::Fatal);
            return std::move(watching).error();
        }
    }

    http::Router router;
    agent::registerRoutes(router, agent::Options{.logRuns = settings.logRuns,
                                                 .containment = settings.containment,
                                                 .maxTimeoutSeconds = settings.maxTimeoutSeconds,
                                                 .scripts = settings.scripts,
                                                 .slots = settings.slots,
                                                 .metrics = settings.metrics ? std::make_shared<agent::Metrics>(
                                                                                   QELVA_AGENT_VERSION, settings.slots)
                                                                             : nullptr});

    // Logged before the socket opens, so it also precedes a listening failure.
    log::Printf("agent listening on " + settings.shownAddress(), log::Kind::StartUp);

    const http::ServerOptions options{.idleTimeout = settings.idleTimeout};
    const Result<> served = http::ListenAndServe(settings.portAddress(), router.AsHandler(),
                                                 std::move(settings.access), options, listening);
    const Error fatal = served ? Error{"http: server stopped"} : served.error();
    log::Printf(fatal.text, log::Kind::Fatal);
    return fatal;
}

// --check: the settings read as start-up reads them, and each one's value
// printed; or the fatal line start-up would end on. Nothing listens.
int check() {
    using namespace qelva;
    Result<agent::Settings> read = agent::ReadSettings(sys::LookupEnv);
    const Result<std::string> listing = read ? agent::CheckSettings(*read) : Result<std::string>(read.error());
    if (!listing) {
        log::Printf(listing.error().text, log::Kind::Fatal);
        return 1;
    }
    writeAll(stdout, *listing);
    return 0;
}

// What the command line asks for before anything else happens; nothing
// means serving.
enum class Asked { Serve, Version, Help, Check, Unknown };

Asked readArguments(int argc, char** argv) {
    if (argc <= 1) return Asked::Serve;
    if (argc == 2) {
        const std::string_view argument = argv[1];
        if (argument == "--version") return Asked::Version;
        if (argument == "--help") return Asked::Help;
        if (argument == "--check") return Asked::Check;
    }
    return Asked::Unknown;
}

// The agent as a service: what the service manager does not give it, it
// sets up before the first script can run, then serves.
qelva::Error serveAsService(const std::function<void()>& listening) {
    using namespace qelva;
    // Without the job the service still serves; only its end would leave
    // scripts running, as a console program's end does.
    if (const Result<> joined = sys::JoinKillOnCloseJob(); !joined) {
        log::Printf(joined.error().text + "; stopping the service will not end running scripts",
                    log::Kind::SetUpFailure);
    }
    // Scripts must never write relative paths into the system directory.
    if (const Result<> entered = sys::EnterDataFolder(kDataFolder); !entered) {
        log::Printf(entered.error().text, log::Kind::Fatal);
        return entered.error();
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
    const Asked asked = readArguments(argc, argv);
    switch (asked) {
        case Asked::Serve:
        case Asked::Check:
            break;
        case Asked::Version:
            writeAll(stdout, "qelva-agent " QELVA_AGENT_VERSION "\n");
            return 0;
        case Asked::Help:
            writeAll(stdout, usage());
            return 0;
        case Asked::Unknown:
            writeAll(stderr, usage());
            return 2;
    }

    sys::IgnoreBrokenPipe();
    sys::SetStartConditions();
    sys::RaiseDescriptorLimit();
    sys::ReturnLargeBlocksWhenFreed();
    // A console action, never the service's, whatever started it.
    if (asked == Asked::Check) return check();

    const sys::Start start = sys::HowStarted();
    if (start != sys::Start::Console) {
        // The same agent under the service manager, its lines in the Event
        // Log; the service ends the process itself.
        Result<sys::EventLog> events = sys::EventLog::Open(kServiceName);
        if (const sys::EventLog* opened = events ? &*events : nullptr) {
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
        if (const Result<> told = sys::NotifyReady(); !told) log::Printf(told.error().text);
    });
    std::exit(1);
}
