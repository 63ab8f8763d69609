// The agent's settings as one table: what each value read becomes, the one
// form of line that refuses a malformed one, --check's listing and the
// settings' lines of --help.

#include "cmd/agent/settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qelva::agent {
namespace {

using Environment = std::map<std::string, std::string>;

Lookup from(const Environment& environment) {
    return [environment](std::string_view name) -> std::optional<std::string> {
        const auto found = environment.find(std::string(name));
        if (found == environment.end()) return std::nullopt;
        return found->second;
    };
}

// What a record read from the settings must hold.
struct Want {
    std::string port = "8080";
    std::string shown = ":8080";
    bool allow = false;
    bool logRuns = false;
    runner::Containment containment = {};
    std::chrono::seconds handshakeTimeout{10};
    bool metrics = false;
};

struct ReadRow {
    const char* name;
    Environment environment;
    // The record, or the fatal line's text.
    std::variant<Want, std::string> want;
};

const std::string kMaxOutputWant =
    "want a number of bytes from 1 to " + std::to_string(std::numeric_limits<std::size_t>::max());

std::string maxOutputRefused(const std::string& quoted) {
    return "QELVA_AGENT_MAX_OUTPUT: invalid value " + quoted + ": " + kMaxOutputWant;
}

const ReadRow kReadRows[] = {
    {"NothingSet", {}, Want{}},
    {"EmptyIsUnset",
     {{"QELVA_AGENT_PORT", ""},
      {"QELVA_AGENT_ADDRESS", ""},
      {"QELVA_AGENT_ALLOW", ""},
      {"QELVA_AGENT_TLS_CERT", ""},
      {"QELVA_AGENT_TLS_KEY", ""},
      {"QELVA_AGENT_TLS_CLIENT_CA", ""},
      {"QELVA_AGENT_TLS_THUMBPRINT", ""},
      {"QELVA_AGENT_LOG_RUNS", ""},
      {"QELVA_AGENT_KILL_TREE", ""},
      {"QELVA_AGENT_MAX_OUTPUT", ""}},
     Want{}},
    // The port is taken as written; only listening (or --check) resolves it.
    {"PortNumber", {{"QELVA_AGENT_PORT", "9000"}}, Want{.port = "9000", .shown = ":9000"}},
    {"PortName", {{"QELVA_AGENT_PORT", "http"}}, Want{.port = "http", .shown = ":http"}},
    {"PortNotAPort", {{"QELVA_AGENT_PORT", "no-such-service"}},
     Want{.port = "no-such-service", .shown = ":no-such-service"}},
    {"AddressV4", {{"QELVA_AGENT_ADDRESS", "127.0.0.1"}}, Want{.shown = "127.0.0.1:8080"}},
    {"AddressV6", {{"QELVA_AGENT_ADDRESS", "::1"}, {"QELVA_AGENT_PORT", "9000"}},
     Want{.port = "9000", .shown = "[::1]:9000"}},
    {"AddressName", {{"QELVA_AGENT_ADDRESS", "localhost"}},
     std::string(R"(QELVA_AGENT_ADDRESS: invalid value "localhost": want an IPv4 or IPv6 address)")},
    {"AddressSpaced", {{"QELVA_AGENT_ADDRESS", " 127.0.0.1"}},
     std::string(R"(QELVA_AGENT_ADDRESS: invalid value " 127.0.0.1": want an IPv4 or IPv6 address)")},
    // The value cannot break the line that names it.
    {"AddressWithNewline", {{"QELVA_AGENT_ADDRESS", "::1\nforged"}},
     std::string(R"(QELVA_AGENT_ADDRESS: invalid value "::1\nforged": want an IPv4 or IPv6 address)")},
    {"Allow", {{"QELVA_AGENT_ALLOW", "10.0.0.0/8, fd00::/64"}}, Want{.allow = true}},
    // The list's own message, which names the setting.
    {"AllowName", {{"QELVA_AGENT_ALLOW", "10.0.0.1,localhost"}},
     std::string(R"(QELVA_AGENT_ALLOW: "localhost" is not an address or a CIDR block)")},
    {"LogRunsOn", {{"QELVA_AGENT_LOG_RUNS", "1"}}, Want{.logRuns = true}},
    {"LogRunsOff", {{"QELVA_AGENT_LOG_RUNS", "0"}}, Want{}},
    {"LogRunsWord", {{"QELVA_AGENT_LOG_RUNS", "yes"}},
     std::string(R"(QELVA_AGENT_LOG_RUNS: invalid value "yes": want 1, 0 or unset)")},
    {"LogRunsNewline", {{"QELVA_AGENT_LOG_RUNS", "1\n"}},
     std::string(R"(QELVA_AGENT_LOG_RUNS: invalid value "1\n": want 1, 0 or unset)")},
    {"KillTreeOn", {{"QELVA_AGENT_KILL_TREE", "1"}}, Want{.containment = {.killTree = true, .maxOutput = {}}}},
    {"KillTreeOff", {{"QELVA_AGENT_KILL_TREE", "0"}}, Want{}},
    {"KillTreeWord", {{"QELVA_AGENT_KILL_TREE", "yes"}},
     std::string(R"(QELVA_AGENT_KILL_TREE: invalid value "yes": want 1, 0 or unset)")},
    {"KillTreeSpaced", {{"QELVA_AGENT_KILL_TREE", " 1"}},
     std::string(R"(QELVA_AGENT_KILL_TREE: invalid value " 1": want 1, 0 or unset)")},
    {"MaxOutputMiB", {{"QELVA_AGENT_MAX_OUTPUT", "1048576"}},
     Want{.containment = {.killTree = false, .maxOutput = 1048576}}},
    {"MaxOutputOne", {{"QELVA_AGENT_MAX_OUTPUT", "1"}}, Want{.containment = {.killTree = false, .maxOutput = 1}}},
    {"Both", {{"QELVA_AGENT_KILL_TREE", "1"}, {"QELVA_AGENT_MAX_OUTPUT", "4096"}},
     Want{.containment = {.killTree = true, .maxOutput = 4096}}},
    {"MaxOutputZero", {{"QELVA_AGENT_MAX_OUTPUT", "0"}}, maxOutputRefused(R"("0")")},
    {"MaxOutputNegative", {{"QELVA_AGENT_MAX_OUTPUT", "-1"}}, maxOutputRefused(R"("-1")")},
    {"MaxOutputPlus", {{"QELVA_AGENT_MAX_OUTPUT", "+5"}}, maxOutputRefused(R"("+5")")},
    {"MaxOutputUnit", {{"QELVA_AGENT_MAX_OUTPUT", "1k"}}, maxOutputRefused(R"("1k")")},
    {"MaxOutputSpaced", {{"QELVA_AGENT_MAX_OUTPUT", "5 "}}, maxOutputRefused(R"("5 ")")},
    {"MaxOutputTooLarge", {{"QELVA_AGENT_MAX_OUTPUT", "99999999999999999999999"}},
     maxOutputRefused(R"("99999999999999999999999")")},
    // With two bad values, the first in the agent's order of reading decides:
    // the containment of runs, the run log, then how it listens.
    {"KillTreeBeforeMaxOutput", {{"QELVA_AGENT_KILL_TREE", "2"}, {"QELVA_AGENT_MAX_OUTPUT", "x"}},
     std::string(R"(QELVA_AGENT_KILL_TREE: invalid value "2": want 1, 0 or unset)")},
    {"MaxOutputBeforeLogRuns", {{"QELVA_AGENT_MAX_OUTPUT", "x"}, {"QELVA_AGENT_LOG_RUNS", "2"}},
     maxOutputRefused(R"("x")")},
    {"LogRunsBeforeAddress", {{"QELVA_AGENT_LOG_RUNS", "2"}, {"QELVA_AGENT_ADDRESS", "x"}},
     std::string(R"(QELVA_AGENT_LOG_RUNS: invalid value "2": want 1, 0 or unset)")},
    {"AddressBeforeAllow", {{"QELVA_AGENT_ADDRESS", "x"}, {"QELVA_AGENT_ALLOW", "y"}},
     std::string(R"(QELVA_AGENT_ADDRESS: invalid value "x": want an IPv4 or IPv6 address)")},
    {"AllowBeforeTls", {{"QELVA_AGENT_ALLOW", "y"}, {"QELVA_AGENT_TLS_CERT", "/no/such/file.pem"}},
     std::string(R"(QELVA_AGENT_ALLOW: "y" is not an address or a CIDR block)")},
    // The TLS numbers: taken without TLS too (they then change nothing), and
    // refused in the one form whatever else is set.
    {"HandshakeTimeout", {{"QELVA_AGENT_TLS_HANDSHAKE_TIMEOUT", "30"}}, Want{.handshakeTimeout = std::chrono::seconds(30)}},
    {"HandshakeTimeoutLongest", {{"QELVA_AGENT_TLS_HANDSHAKE_TIMEOUT", "3600"}},
     Want{.handshakeTimeout = std::chrono::seconds(3600)}},
    {"HandshakeTimeoutZero", {{"QELVA_AGENT_TLS_HANDSHAKE_TIMEOUT", "0"}},
     std::string(R"(QELVA_AGENT_TLS_HANDSHAKE_TIMEOUT: invalid value "0": want a number of seconds from 1 to 3600)")},
    {"HandshakeTimeoutTooLong", {{"QELVA_AGENT_TLS_HANDSHAKE_TIMEOUT", "3601"}},
     std::string(R"(QELVA_AGENT_TLS_HANDSHAKE_TIMEOUT: invalid value "3601": want a number of seconds from 1 to 3600)")},
    {"HandshakeTimeoutUnit", {{"QELVA_AGENT_TLS_HANDSHAKE_TIMEOUT", "10s"}},
     std::string(R"(QELVA_AGENT_TLS_HANDSHAKE_TIMEOUT: invalid value "10s": want a number of seconds from 1 to 3600)")},
    {"HandshakeTimeoutSigned", {{"QELVA_AGENT_TLS_HANDSHAKE_TIMEOUT", "+5"}},
     std::string(R"(QELVA_AGENT_TLS_HANDSHAKE_TIMEOUT: invalid value "+5": want a number of seconds from 1 to 3600)")},
    {"VerifyDepthZero", {{"QELVA_AGENT_TLS_VERIFY_DEPTH", "0"}}, Want{}},
    {"VerifyDepthTooDeep", {{"QELVA_AGENT_TLS_VERIFY_DEPTH", "17"}},
     std::string(R"(QELVA_AGENT_TLS_VERIFY_DEPTH: invalid value "17": want a number of CA certificates from 0 to 16)")},
    {"VerifyDepthNegative", {{"QELVA_AGENT_TLS_VERIFY_DEPTH", "-1"}},
     std::string(R"(QELVA_AGENT_TLS_VERIFY_DEPTH: invalid value "-1": want a number of CA certificates from 0 to 16)")},
    {"MetricsOn", {{"QELVA_AGENT_METRICS", "1"}}, Want{.metrics = true}},
    {"MetricsOff", {{"QELVA_AGENT_METRICS", "0"}}, Want{}},
    {"MetricsWord", {{"QELVA_AGENT_METRICS", "yes"}},
     std::string(R"(QELVA_AGENT_METRICS: invalid value "yes": want 1, 0 or unset)")},
    {"MetricsPadded", {{"QELVA_AGENT_METRICS", " 1"}},
     std::string(R"(QELVA_AGENT_METRICS: invalid value " 1": want 1, 0 or unset)")},
};

class ReadSettingsTable : public ::testing::TestWithParam<ReadRow> {};

TEST_P(ReadSettingsTable, ReadsOrRefuses) {
    const ReadRow& row = GetParam();
    const Result<Settings> got = ReadSettings(from(row.environment));
    if (const auto* want = std::get_if<Want>(&row.want)) {
        ASSERT_TRUE(got) << got.error().text;
        EXPECT_EQ(got->port, want->port);
        EXPECT_EQ(got->portAddress(), ":" + want->port);
        EXPECT_EQ(got->shownAddress(), want->shown);
        EXPECT_EQ(got->access.allow.has_value(), want->allow);
        EXPECT_FALSE(got->access.tls);
        EXPECT_EQ(got->logRuns, want->logRuns);
        EXPECT_EQ(got->containment, want->containment);
        EXPECT_EQ(got->access.handshakeTimeout, want->handshakeTimeout);
        EXPECT_EQ(got->metrics, want->metrics);
    } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text, std::get<std::string>(row.want));
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, ReadSettingsTable, ::testing::ValuesIn(kReadRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReadSettings, TlsFilesAreLoadedWhileReading) {
    // A certificate without its key never gets as far as listening; the
    // text is TLS's own.
    const Result<Settings> got = ReadSettings(from({{"QELVA_AGENT_TLS_CERT", "/no/such/file.pem"}}));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().text.starts_with("QELVA_AGENT_TLS_KEY: not set, while QELVA_AGENT_TLS_CERT is"))
        << got.error().text;
}

TEST(ReadSettings, ACrlAloneTurnsTlsOn) {
    // And TLS then wants its certificate; the rest of the text is the host's.
    const Result<Settings> got = ReadSettings(from({{"QELVA_AGENT_TLS_CRL", "/no/such/crl.pem"}}));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().text.starts_with("QELVA_AGENT_TLS_CERT: not set, while other TLS settings are"))
        << got.error().text;
}

const std::string kNothingSet =
    "QELVA_AGENT_PORT=\"8080\" (default)\n"
    "QELVA_AGENT_ADDRESS=(off)\n"
    "QELVA_AGENT_ALLOW=(off)\n"
    "QELVA_AGENT_TLS_CERT=(off)\n"
    "QELVA_AGENT_TLS_KEY=(off)\n"
    "QELVA_AGENT_TLS_CLIENT_CA=(off)\n"
    "QELVA_AGENT_TLS_THUMBPRINT=(off)\n"
    "QELVA_AGENT_LOG_RUNS=(off)\n"
    "QELVA_AGENT_KILL_TREE=(off)\n"
    "QELVA_AGENT_MAX_OUTPUT=(off)\n"
    "QELVA_AGENT_SCRIPTS=(off)\n"
    "QELVA_AGENT_MAX_RUNS=(off)\n"
    "QELVA_AGENT_MAX_TIMEOUT=(off)\n"
    "QELVA_AGENT_IDLE_TIMEOUT=(off)\n"
    "QELVA_AGENT_TLS_HANDSHAKE_TIMEOUT=(off)\n"
    "QELVA_AGENT_TLS_CRL=(off)\n"
    "QELVA_AGENT_TLS_VERIFY_DEPTH=(off)\n"
    "QELVA_AGENT_METRICS=(off)\n";

struct CheckRow {
    const char* name;
    Environment environment;
    // The whole listing, or the fatal line's text.
    std::variant<std::string, Error> want;
};

const CheckRow kCheckRows[] = {
    {"NothingSet", {}, kNothingSet},
    {"EmptyIsUnset", {{"QELVA_AGENT_PORT", ""}, {"QELVA_AGENT_LOG_RUNS", ""}}, kNothingSet},
    {"EachSetWell",
     {{"QELVA_AGENT_PORT", "9000"},
      {"QELVA_AGENT_ADDRESS", "::1"},
      {"QELVA_AGENT_ALLOW", "10.0.0.1,\t::1"},
      {"QELVA_AGENT_LOG_RUNS", "0"},
      {"QELVA_AGENT_KILL_TREE", "1"},
      {"QELVA_AGENT_MAX_OUTPUT", "1048576"}},
     std::string("QELVA_AGENT_PORT=\"9000\"\n"
                 "QELVA_AGENT_ADDRESS=\"::1\"\n"
                 "QELVA_AGENT_ALLOW=\"10.0.0.1,\\t::1\"\n"
                 "QELVA_AGENT_TLS_CERT=(off)\n"
                 "QELVA_AGENT_TLS_KEY=(off)\n"
                 "QELVA_AGENT_TLS_CLIENT_CA=(off)\n"
                 "QELVA_AGENT_TLS_THUMBPRINT=(off)\n"
                 "QELVA_AGENT_LOG_RUNS=\"0\"\n"
                 "QELVA_AGENT_KILL_TREE=\"1\"\n"
                 "QELVA_AGENT_MAX_OUTPUT=\"1048576\"\n"
                 "QELVA_AGENT_SCRIPTS=(off)\n"
                 "QELVA_AGENT_MAX_RUNS=(off)\n"
                 "QELVA_AGENT_MAX_TIMEOUT=(off)\n"
                 "QELVA_AGENT_IDLE_TIMEOUT=(off)\n"
                 "QELVA_AGENT_TLS_HANDSHAKE_TIMEOUT=(off)\n"
                 "QELVA_AGENT_TLS_CRL=(off)\n"
                 "QELVA_AGENT_TLS_VERIFY_DEPTH=(off)\n"
                 "QELVA_AGENT_METRICS=(off)\n")},
    // A port written otherwise than as its number shows the number it means.
    {"PortName", {{"QELVA_AGENT_PORT", "http"}},
     "QELVA_AGENT_PORT=\"http\" (port 80)\n" + kNothingSet.substr(kNothingSet.find('\n') + 1)},
    {"PortPadded", {{"QELVA_AGENT_PORT", "+09000"}},
     "QELVA_AGENT_PORT=\"+09000\" (port 9000)\n" + kNothingSet.substr(kNothingSet.find('\n') + 1)},
    // Refused as listening refuses it, with listening's own line.
    {"PortOutOfRange", {{"QELVA_AGENT_PORT", "99999"}}, Error{"listen tcp: address 99999: invalid port"}},
    {"PortUnknown", {{"QELVA_AGENT_PORT", "no-such-service"}},
     Error{"listen tcp: lookup tcp/no-such-service: unknown port"}},
    {"PortColons", {{"QELVA_AGENT_PORT", "localhost:1"}},
     Error{"listen tcp: address :localhost:1: too many colons in address"}},
};

class CheckSettingsTable : public ::testing::TestWithParam<CheckRow> {};

TEST_P(CheckSettingsTable, ListsOrRefuses) {
    const CheckRow& row = GetParam();
    const Result<Settings> read = ReadSettings(from(row.environment));
    ASSERT_TRUE(read) << read.error().text;
    const Result<std::string> got = CheckSettings(*read);
    if (const auto* want = std::get_if<std::string>(&row.want)) {
        ASSERT_TRUE(got) << got.error().text;
        EXPECT_EQ(*got, *want);
    } else {
        ASSERT_FALSE(got) << *got;
        EXPECT_EQ(got.error().text, std::get<Error>(row.want).text);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, CheckSettingsTable, ::testing::ValuesIn(kCheckRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SettingsHelp, IsTheUsagesSettingsLines) {
    EXPECT_EQ(SettingsHelp(),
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
              "  QELVA_AGENT_SCRIPTS        file of SHA-256 hashes (sha256sum's form): only those scripts run\n"
              "  QELVA_AGENT_MAX_RUNS       scripts running at once; more wait in turn\n"
              "  QELVA_AGENT_MAX_TIMEOUT    seconds: a longer timeout_seconds is refused\n"
              "  QELVA_AGENT_IDLE_TIMEOUT   seconds a connection may move no byte while the agent waits on it\n"
              "  QELVA_AGENT_TLS_HANDSHAKE_TIMEOUT seconds a TLS handshake may take (with TLS: 10 if unset)\n"
              "  QELVA_AGENT_TLS_CRL        PEM CRLs of the client CAs: revoked clients are refused\n"
              "  QELVA_AGENT_TLS_VERIFY_DEPTH most CAs between a client and its trusted CA (with TLS: 3)\n"
              "  QELVA_AGENT_METRICS        1: GET /metrics, the agent's state for Prometheus (0 or empty: off)\n");
}

}  // namespace
}  // namespace qelva::agent
