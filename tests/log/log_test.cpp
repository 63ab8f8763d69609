#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "internal/log/log.h"

namespace qelva::log {
namespace {

TEST(LogLine, StampMessageAndOneLineFeed) {
    std::tm when{};
    when.tm_year = 2026 - 1900;
    when.tm_mon = 0;
    when.tm_mday = 5;
    when.tm_hour = 7;
    when.tm_min = 3;
    when.tm_sec = 9;
    const struct {
        std::string message;
        std::string line;
    } cases[] = {
        {"agent listening on :8080", "2026/01/05 07:03:09 agent listening on :8080\n"},
        {"already ends\n", "2026/01/05 07:03:09 already ends\n"},
        {"", "2026/01/05 07:03:09 \n"},
        {"two\n\n", "2026/01/05 07:03:09 two\n\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatLine(when, c.message), c.line);

    when.tm_hour = 23;
    when.tm_mon = 11;
    when.tm_mday = 31;
    EXPECT_EQ(formatLine(when, "x"), "2026/12/31 23:03:09 x\n");
}

// In service mode the Event Log stamps its own entries: the sink is given
// each message as it was logged, without the time or the line feed, with the
// kind its caller named (a line by default).
TEST(LogSink, TakesEachMessageAloneWithItsKind) {
    std::vector<std::pair<Kind, std::string>> taken;
    SetSink([&taken](Kind kind, std::string_view message) { taken.emplace_back(kind, message); });
    Printf("agent listening on :8080", Kind::StartUp);
    Printf("already ends\n");
    Printf("http: Accept error: x; retrying in 5ms", Kind::AcceptRetry);
    Printf("encode response: x", Kind::EncodeFailure);
    Printf("listen tcp :80: bind: x", Kind::Fatal);
    SetSink(nullptr);
    EXPECT_EQ(taken, (std::vector<std::pair<Kind, std::string>>{
                         {Kind::StartUp, "agent listening on :8080"},
                         {Kind::Line, "already ends\n"},
                         {Kind::AcceptRetry, "http: Accept error: x; retrying in 5ms"},
                         {Kind::EncodeFailure, "encode response: x"},
                         {Kind::Fatal, "listen tcp :80: bind: x"},
                     }));
}

}  // namespace
}  // namespace qelva::log
