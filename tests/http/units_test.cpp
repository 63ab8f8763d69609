#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <variant>

#include "internal/http/listen_address.h"
#include "internal/http/message.h"
#include "internal/http/path.h"
#include "internal/http/server.h"

namespace qelva::http {
namespace {

TEST(CleanPath, Table) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"", "/"},
        {"/", "/"},
        {"health", "/health"},
        {"//health", "/health"},
        {"/health//", "/health/"},
        {"/./health", "/health"},
        {"/health/.", "/health"},
        {"/health/./", "/health/"},
        {"/a/../health", "/health"},
        {"/../../health", "/health"},
        {"/a/b/../../..", "/"},
        {"/a/..", "/"},
        {"/a/../", "/"},
        {"/...", "/..."},
        {"/%2e%2e/health", "/%2e%2e/health"},
        {"/a%2F../b", "/a%2F../b"},
        {"/a/b/c", "/a/b/c"},
    };
    for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

TEST(DecodeSegments, DecodesEachSegmentKeepingEncodedSlashes) {
    using Segments = std::vector<std::string>;
    EXPECT_EQ(decodeSegments("/health"), Segments{"health"});
    EXPECT_EQ(decodeSegments("/%68ealth"), Segments{"health"});
    EXPECT_EQ(decodeSegments("/a%2Fb/c"), (Segments{"a/b", "c"}));
    EXPECT_EQ(decodeSegments("/health/"), (Segments{"health", ""}));
    EXPECT_EQ(decodeSegments("/"), Segments{""});
    EXPECT_EQ(decodeSegments("/%4"), std::nullopt);
    EXPECT_EQ(decodeSegments("/%g0"), std::nullopt);
}

TEST(ParseTarget, Forms) {
    const struct {
        const char* method;
        const char* target;
        std::optional<std::pair<std::string_view, std::string_view>> parsed;  // path, query
    } cases[] = {
        {"GET", "/health?x=1&y", {{"/health", "x=1&y"}}},
        {"GET", "/health?", {{"/health", ""}}},
        {"GET", "http://host:8080/health?q", {{"/health", "q"}}},
        {"GET", "http://host", {{"", ""}}},
        {"GET", "*", {{"", ""}}},
        {"CONNECT", "host:443", {{"", ""}}},
        {"GET", "host:443", std::nullopt},
        {"GET", "health", std::nullopt},
        {"GET", "/a%zz", std::nullopt},
        {"GET", "/a?%zz", {{"/a", "%zz"}}},
    };
    for (const auto& c : cases) {
        const auto parsed = parseTarget(c.method, c.target);
        ASSERT_EQ(parsed.has_value(), c.parsed.has_value()) << c.target;
        if (parsed) {
            EXPECT_EQ(parsed->path, c.parsed->first) << c.target;
            EXPECT_EQ(parsed->query, c.parsed->second) << c.target;
        }
    }
}

TEST(ListenPort, NumbersNamesAndFailures) {
    const struct {
        const char* address;
        std::variant<std::uint16_t, std::string> expected;
    } cases[] = {
        {":8080", std::uint16_t{8080}},
        {":0", std::uint16_t{0}},
        {":+80", std::uint16_t{80}},
        {":-0", std::uint16_t{0}},
        {":0008080", std::uint16_t{8080}},
        {":65535", std::uint16_t{65535}},
        {":65536", "listen tcp: address 65536: invalid port"},
        {":99999999999999999999", "listen tcp: address 99999999999999999999: invalid port"},
        {":-1", "listen tcp: address -1: invalid port"},
        {":+", "listen tcp: lookup tcp/+: unknown port"},
        {": 8080", "listen tcp: lookup tcp/ 8080: unknown port"},
        {":8080 ", "listen tcp: lookup tcp/8080 : unknown port"},
        {":no-such-service", "listen tcp: lookup tcp/no-such-service: unknown port"},
        {":localhost:1", "listen tcp: address :localhost:1: too many colons in address"},
        {":[::1]:80", "listen tcp: address :[::1]:80: too many colons in address"},
        // Known to every host through the built-in table, whatever its
        // service database holds; the table is consulted by lower-cased name,
        // and capitals keep the host's own (case-sensitive) database out.
        {":FTP", std::uint16_t{21}},
        {":FTPS", std::uint16_t{990}},
        {":Gopher", std::uint16_t{70}},
        {":HTTP", std::uint16_t{80}},
        {":HTTPS", std::uint16_t{443}},
        {":IMAP2", std::uint16_t{143}},
        {":IMAP3", std::uint16_t{220}},
        {":IMAPS", std::uint16_t{993}},
        {":POP3", std::uint16_t{110}},
        {":POP3S", std::uint16_t{995}},
        {":SMTP", std::uint16_t{25}},
        {":Submissions", std::uint16_t{465}},
        {":SSH", std::uint16_t{22}},
        {":TelNet", std::uint16_t{23}},
        {":ssh", std::uint16_t{22}},
    };
    for (const auto& c : cases) {
        const auto got = resolveListenPort(c.address);
        if (const auto* port = std::get_if<std::uint16_t>(&c.expected)) {
            ASSERT_TRUE(got) << c.address << ": " << got.error().text;
            EXPECT_EQ(*got, *port) << c.address;
        } else {
            ASSERT_FALSE(got) << c.address;
            EXPECT_EQ(got.error().text, std::get<std::string>(c.expected));
        }
    }
}

TEST(FormatDuration, BackoffSteps) {
    using namespace std::chrono_literals;
    const struct {
        std::chrono::nanoseconds duration;
        const char* text;
    } cases[] = {
        {5ms, "5ms"}, {10ms, "10ms"}, {640ms, "640ms"}, {1s, "1s"}, {1500ms, "1.5s"},
        {1250us, "1.25ms"}, {7ns, "7ns"}, {0ns, "0s"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatDuration(c.duration), c.text);
}

// Checked against the C library's own calendar, on either side of a second
// boundary. The readings come from the same clock as the date's: time() may
// read a coarser one that still shows the last second for a few milliseconds
// after the precise clock has moved on.
TEST(HttpDate, IsTheCurrentTimeInImfFixdate) {
    const auto format = [](std::time_t when) {
        char text[64];
        std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&when));
        return std::string(text);
    };
    const auto now = [] { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); };
    const std::time_t before = now();
    const std::string date = httpDate();
    const std::time_t after = now();
    EXPECT_TRUE(date == format(before) || date == format(after)) << date;
    EXPECT_EQ(date.size(), 29u);
}

}  // namespace
}  // namespace qelva::http
