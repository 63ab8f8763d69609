#pragma once

// The agent's settings: environment variables, read once at start-up into one
// record that the rest of the agent is given. The table in settings.cpp is the
// one place where each is named, read, refused and described.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/error/error.h"
#include "internal/http/server.h"
#include "internal/runner/containment.h"

namespace qelva::agent {
class ScriptList;
}
namespace qelva::runner {
class RunSlots;
}

namespace qelva::agent {

struct Settings {
    // The port as the operator wrote it, a number or a service name; 8080
    // when unset.
    std::string port;
    // The listen address, the allow list and the TLS credentials, each off
    // unless set.
    http::Access access;
    // One log line per run.
    bool logRuns = false;
    // What every run is held to.
    runner::Containment containment;
    // The scripts that may run, the longest timeout a request may ask, and
    // how long a silent client may hold a connection; each off unless set.
    std::shared_ptr<ScriptList> scripts;
    std::optional<std::int64_t> maxTimeoutSeconds;
    std::chrono::seconds idleTimeout{0};
    // Scripts running at once; none: no bound.
    std::shared_ptr<runner::RunSlots> slots;
    // GET /metrics served.
    bool metrics = false;
    // Each setting's value as it was found, in the table's order; empty when
    // unset. What --check lists.
    std::vector<std::string> given;

    // ":" + the port: the address the server is told to listen at.
    std::string portAddress() const;
    // The listen address as the start-up line shows it: the port address,
    // with the listen address in front when one is set.
    std::string shownAddress() const;
};

// How a setting's value is found: nothing when it is unset.
using Lookup = std::function<std::optional<std::string>(std::string_view name)>;

// Every setting from the variables `lookup` finds (unset and empty alike mean
// off, or the default), the TLS files loaded; or the fatal start-up line of
// the first one refused.
Result<Settings> ReadSettings(const Lookup& lookup);

// What --check prints for settings that ReadSettings took: one line a
// setting, "NAME=" and its value in the log's quoting, "(default)" or "(off)"
// for one not set. Listening is not tried, but a port it would refuse is
// refused here, with the line listening would end on.
Result<std::string> CheckSettings(const Settings& settings);

// The settings' lines of --help, one a setting.
std::string SettingsHelp();

}  // namespace qelva::agent
