#include "cmd/agent/settings.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>

#include "cmd/agent/script_list.h"
#include "internal/http/allow_list.h"
#include "internal/http/listen_address.h"
#include "internal/http/tls/tls.h"
#include "internal/log/log.h"
#include "internal/runner/run_slots.h"

namespace qelva::agent {

namespace {

// What reading fills: the record, and the TLS files, which are loaded once
// every setting has been read.
struct Reading {
    Settings settings;
    http::tls::Settings tls;
};

// When a setting is read. The first value refused, in this order, is the one
// the fatal line names: the containment of runs, then the handlers' own,
// then how the agent listens and who may call.
enum class Stage { Runs, Handlers, Listening };

struct Setting {
    std::string_view name;
    Stage stage;
    // Taken when the setting is unset or empty; none: the setting is off.
    std::string_view fallback;
    // Takes a value (never empty) into the record, or refuses it.
    Result<> (*read)(std::string_view name, const std::string& value, Reading& into);
    // What --check can tell of a value taken beyond reading it: a note to
    // show after it, or the refusal. None: nothing more.
    Result<std::string> (*check)(const Settings& settings);
    // Its line in --help, after the name.
    std::string_view help;
};

// The one form of the line that refuses a malformed value; the value in the
// log's quoting, so that no value can break the line or forge another.
Error invalid(std::string_view name, std::string_view value, std::string_view want) {
    return Error{std::string(name) + ": invalid value " + log::Quote(value) + ": want " + std::string(want)};
}

// A switch: "0" is off, "1" is on; anything else is refused rather than
// guessed at ("yes", "true", " 1").
Result<bool> readSwitch(std::string_view name, const std::string& value) {
    if (value == "0") return false;
    if (value == "1") return true;
    return invalid(name, value, "1, 0 or unset");
}

// Plain decimal digits from 1: a sign, a unit or a fraction is a mistake to
// report, not a number to guess at.
Result<std::size_t> readBytes(std::string_view name, const std::string& value) {
    std::size_t bytes = 0;
    const char* end = value.data() + value.size();
    const auto [stop, failed] = std::from_chars(value.data(), end, bytes);
    const bool digitsOnly = value.find_first_not_of("0123456789") == std::string::npos;
    if (!digitsOnly || failed != std::errc() || stop != end || bytes == 0) {
        return invalid(name, value,
                       "a number of bytes from 1 to " + std::to_string(std::numeric_limits<std::size_t>::max()));
    }
    return bytes;
}

// A whole number from 1 to `most`, in plain decimal digits, as readBytes.
Result<std::uint64_t> readCount(std::string_view name, const std::string& value, std::uint64_t most,
                                std::string_view unit) {
    std::uint64_t count = 0;
    const char* end = value.data() + value.size();
    const auto [stop, failed] = std::from_chars(value.data(), end, count);
    const bool digitsOnly = value.find_first_not_of("0123456789") == std::string::npos;
    if (!digitsOnly || failed != std::errc() || stop != end || count == 0 || count > most) {
        return invalid(name, value, "a number of " + std::string(unit) + " from 1 to " + std::to_string(most));
    }
    return count;
}

// The largest timeout the runner can hold as a count of nanoseconds.
constexpr std::uint64_t kMostSeconds = 9'223'372'036;
// Far enough for any idle connection, and a timer's end never overflows.
constexpr std::uint64_t kMostIdleSeconds = 2'147'483'647;
constexpr std::uint64_t kMostRuns = 1'000'000;

// Decimal digits only, from `least` to `most`.
Result<int> readNumber(std::string_view name, const std::string& value, int least, int most, std::string_view want) {
    int number = 0;
    const char* end = value.data() + value.size();
    const auto [stop, failed] = std::from_chars(value.data(), end, number);
    const bool digitsOnly = value.find_first_not_of("0123456789") == std::string::npos;
    if (!digitsOnly || failed != std::errc() || stop != end || number < least || number > most) {
        return invalid(name, value, want);
    }
    return number;
}

Result<> done() { return {}; }

// The port is taken as written; listening resolves it (a number or a service
// name) and refuses what it cannot use, after the start-up line.
Result<std::string> checkPort(const Settings& settings) {
    const Result<std::uint16_t> port = http::resolveListenPort(settings.portAddress());
    if (!port) return port.error();
    if (std::to_string(*port) == settings.port) return std::string();
    return " (port " + std::to_string(*port) + ")";
}

constexpr Setting kTable[] = {
    {"QELVA_AGENT_PORT", Stage::Listening, "8080",
     [](std::string_view, const std::string& value, Reading& into) {
         into.settings.port = value;
         return done();
     },
     checkPort, "TCP port on every interface (default 8080)"},
    {"QELVA_AGENT_ADDRESS", Stage::Listening, "",
     [](std::string_view name, const std::string& value, Reading& into) {
         // A literal only: a name could resolve to several addresses, or to
         // another one tomorrow.
         const auto address = http::parseAddressLiteral(value, true);
         if (!address) return Result<>(invalid(name, value, "an IPv4 or IPv6 address"));
         into.settings.access.host = http::Access::Host{*address, value};
         return done();
     },
     nullptr, "listen on this address only"},
    {"QELVA_AGENT_ALLOW", Stage::Listening, "",
     [](std::string_view, const std::string& value, Reading& into) {
         // The list's own message names the entry it could not take.
         Result<http::AllowList> list = http::AllowList::Parse(value);
         if (!list) return Result<>(std::move(list).error());
         into.settings.access.allow = std::move(list).value();
         return done();
     },
     nullptr, "addresses and CIDR blocks allowed to connect"},
    {"QELVA_AGENT_TLS_CERT", Stage::Listening, "",
     [](std::string_view, const std::string& value, Reading& into) {
         into.tls.certificateFile = value;
         return done();
     },
     nullptr, "PEM certificate chain: HTTPS only (with QELVA_AGENT_TLS_KEY)"},
    {"QELVA_AGENT_TLS_KEY", Stage::Listening, "",
     [](std::string_view, const std::string& value, Reading& into) {
         into.tls.keyFile = value;
         return done();
     },
     nullptr, "PEM private key of that certificate"},
    {"QELVA_AGENT_TLS_CLIENT_CA", Stage::Listening, "",
     [](std::string_view, const std::string& value, Reading& into) {
         into.tls.clientCaFile = value;
         return done();
     },
     nullptr, "PEM bundle: clients must present a certificate it signed"},
    {"QELVA_AGENT_TLS_THUMBPRINT", Stage::Listening, "",
     [](std::string_view, const std::string& value, Reading& into) {
         into.tls.thumbprint = value;
         return done();
     },
     nullptr, "Windows: certificate in the machine store, by thumbprint"},
    {"QELVA_AGENT_LOG_RUNS", Stage::Handlers, "",
     [](std::string_view name, const std::string& value, Reading& into) {
         const Result<bool> on = readSwitch(name, value);
         if (!on) return Result<>(on.error());
         into.settings.logRuns = *on;
         return done();
     },
     nullptr, "1: one log line per run (0 or empty: off)"},
    {"QELVA_AGENT_KILL_TREE", Stage::Runs, "",
     [](std::string_view name, const std::string& value, Reading& into) {
         const Result<bool> on = readSwitch(name, value);
         if (!on) return Result<>(on.error());
         into.settings.containment.killTree = *on;
         return done();
     },
     nullptr, "1: a deadline ends the script's whole process tree"},
    {"QELVA_AGENT_MAX_OUTPUT", Stage::Runs, "",
     [](std::string_view name, const std::string& value, Reading& into) {
         const Result<std::size_t> bytes = readBytes(name, value);
         if (!bytes) return Result<>(bytes.error());
         into.settings.containment.maxOutput = *bytes;
         return done();
     },
     nullptr, "bytes of stdout and of stderr kept per run"},
    {"QELVA_AGENT_SCRIPTS", Stage::Handlers, "",
     [](std::string_view name, const std::string& value, Reading& into) {
         Result<std::shared_ptr<ScriptList>> list = ScriptList::Load(name, value);
         if (!list) return Result<>(std::move(list).error());
         into.settings.scripts = std::move(list).value();
         return done();
     },
     [](const Settings& settings) -> Result<std::string> {
         if (!settings.scripts) return std::string();
         return " (" + std::to_string(settings.scripts->Size()) + " hashes)";
     },
     "file of SHA-256 hashes (sha256sum's form): only those scripts run"},
    {"QELVA_AGENT_MAX_RUNS", Stage::Runs, "",
     [](std::string_view name, const std::string& value, Reading& into) {
         const Result<std::uint64_t> runs = readCount(name, value, kMostRuns, "runs");
         if (!runs) return Result<>(runs.error());
         into.settings.slots = std::make_shared<runner::RunSlots>(static_cast<std::size_t>(*runs));
         return done();
     },
     nullptr, "scripts running at once; more wait in turn"},
    {"QELVA_AGENT_MAX_TIMEOUT", Stage::Handlers, "",
     [](std::string_view name, const std::string& value, Reading& into) {
         const Result<std::uint64_t> seconds = readCount(name, value, kMostSeconds, "seconds");
         if (!seconds) return Result<>(seconds.error());
         into.settings.maxTimeoutSeconds = static_cast<std::int64_t>(*seconds);
         return done();
     },
     nullptr, "seconds: a longer timeout_seconds is refused"},
    {"QELVA_AGENT_IDLE_TIMEOUT", Stage::Listening, "",
     [](std::string_view name, const std::string& value, Reading& into) {
         const Result<std::uint64_t> seconds = readCount(name, value, kMostIdleSeconds, "seconds");
         if (!seconds) return Result<>(seconds.error());
         into.settings.idleTimeout = std::chrono::seconds(static_cast<std::int64_t>(*seconds));
         return done();
     },
     nullptr, "seconds a connection may move no byte while the agent waits on it"},
    {"QELVA_AGENT_TLS_HANDSHAKE_TIMEOUT", Stage::Listening, "",
     [](std::string_view name, const std::string& value, Reading& into) {
         const Result<int> seconds = readNumber(name, value, 1, 3600, "a number of seconds from 1 to 3600");
         if (!seconds) return Result<>(seconds.error());
         into.settings.access.handshakeTimeout = std::chrono::seconds(*seconds);
         return done();
     },
     nullptr, "seconds a TLS handshake may take (with TLS: 10 if unset)"},
    {"QELVA_AGENT_TLS_CRL", Stage::Listening, "",
     [](std::string_view, const std::string& value, Reading& into) {
         into.tls.crlFile = value;
         return done();
     },
     nullptr, "PEM CRLs of the client CAs: revoked clients are refused"},
    {"QELVA_AGENT_TLS_VERIFY_DEPTH", Stage::Listening, "",
     [](std::string_view name, const std::string& value, Reading& into) {
         const Result<int> depth = readNumber(name, value, 0, 16, "a number of CA certificates from 0 to 16");
         if (!depth) return Result<>(depth.error());
         into.tls.verifyDepth = *depth;
         return done();
     },
     nullptr, "most CAs between a client and its trusted CA (with TLS: 3)"},
    {"QELVA_AGENT_METRICS", Stage::Handlers, "",
     [](std::string_view name, const std::string& value, Reading& into) {
         const Result<bool> on = readSwitch(name, value);
         if (!on) return Result<>(on.error());
         into.settings.metrics = *on;
         return done();
     },
     nullptr, "1: GET /metrics, the agent's state for Prometheus (0 or empty: off)"},
};

// The column the settings' descriptions start in, after "  " and the name.
constexpr std::size_t kHelpColumn = 29;

}  // namespace

std::string Settings::portAddress() const { return ":" + port; }

std::string Settings::shownAddress() const {
    if (!access.host) return portAddress();
    return http::hostPortText(access.host->text, access.host->address.is_v6(), portAddress());
}

Result<Settings> ReadSettings(const Lookup& lookup) {
    Reading reading;
    std::vector<std::string>& given = reading.settings.given;
    for (const Setting& setting : kTable) given.push_back(lookup(setting.name).value_or(std::string()));

    for (const Stage stage : {Stage::Runs, Stage::Handlers, Stage::Listening}) {
        for (std::size_t i = 0; i < std::size(kTable); ++i) {
            const Setting& setting = kTable[i];
            if (setting.stage != stage) continue;
            const std::string value = given[i].empty() ? std::string(setting.fallback) : given[i];
            if (value.empty()) continue;
            if (Result<> taken = setting.read(setting.name, value, reading); !taken) return std::move(taken).error();
        }
    }

    // Everything TLS needs is read and checked now, never later: a bad file
    // ends start-up before anything listens.
    if (reading.tls.any()) {
        auto loaded = http::tls::loadCredentials(reading.tls);
        if (!loaded) return std::move(loaded).error();
        reading.settings.access.tls = std::move(loaded).value();
    }
    return std::move(reading.settings);
}

Result<std::string> CheckSettings(const Settings& settings) {
    std::string listing;
    for (std::size_t i = 0; i < std::size(kTable); ++i) {
        const Setting& setting = kTable[i];
        const std::string given = i < settings.given.size() ? settings.given[i] : std::string();
        listing += setting.name;
        listing += '=';
        if (!given.empty()) {
            listing += log::Quote(given);
        } else if (!setting.fallback.empty()) {
            listing += log::Quote(setting.fallback);
            // In three pieces: whole, the compiler writes the text as 8-byte
            // immediates, and a package checker reads "defaul" plus the next
            // opcode as a misspelt word in the program.
            listing += " (";
            listing += "default";
            listing += ')';
        } else {
            listing += "(off)";
        }
        if (setting.check) {
            const Result<std::string> note = setting.check(settings);
            if (!note) return note.error();
            listing += *note;
        }
        listing += '\n';
    }
    return listing;
}

std::string SettingsHelp() {
    std::string help;
    for (const Setting& setting : kTable) {
        help += "  ";
        help += setting.name;
        // A name too long for the column is followed by one space.
        const std::size_t used = 2 + setting.name.size();
        help.append(used < kHelpColumn ? kHelpColumn - used : 1, ' ');
        help += setting.help;
        help += '\n';
    }
    return help;
}

}  // namespace qelva::agent
