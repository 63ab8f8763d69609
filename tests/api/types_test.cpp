#include "internal/api/types.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>

namespace qelva::api {
namespace {

struct ValidateCase {
    std::string name;
    RunRequest request;
    std::optional<std::string_view> message;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ValidateCase& c, std::ostream* os) {
    *os << c.name;
}

class ValidateTest : public testing::TestWithParam<ValidateCase> {};

TEST_P(ValidateTest, FirstFailingCheckDecides) {
    const Result<> got = Validate(GetParam().request);
    if (GetParam().message) {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text, *GetParam().message);
    } else {
        EXPECT_TRUE(got) << got.error().text;
    }
}

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

INSTANTIATE_TEST_SUITE_P(
    Order, ValidateTest,
    testing::Values(
        ValidateCase{"AllEmpty", {}, kCheckIDRequired},
        ValidateCase{"OnlyCheckIDMissing", {"", "bash", "echo", 5}, kCheckIDRequired},
        ValidateCase{"SpaceCheckIDPasses", {" ", "bash", "echo", 1}, std::nullopt},
        ValidateCase{"EmptyShellBeforeZeroTimeout", {"c", "", "", 0}, kShellRequired},
        ValidateCase{"BlankShell", {"c", " \t\r\n", "echo", 5}, kShellRequired},
        ValidateCase{"IdeographicSpaceShell", {"c", "\xE3\x80\x80", "echo", 5}, kShellRequired},
        ValidateCase{"ZeroWidthSpaceIsAShell", {"c", "\xE2\x80\x8B", "echo", 5}, std::nullopt},
        ValidateCase{"BlankScriptBeforeZeroTimeout", {"c", "bash", " \n\t ", 0},
                     kScriptRequired},
        ValidateCase{"ZeroTimeout", {"c", "bash", "echo", 0}, kTimeoutNotPositive},
        ValidateCase{"NegativeTimeout", {"c", "bash", "echo", -1}, kTimeoutNotPositive},
        ValidateCase{"MinimumTimeout", {"c", "bash", "echo", kMin}, kTimeoutNotPositive},
        ValidateCase{"OneSecond", {"c", "bash", "echo", 1}, std::nullopt},
        ValidateCase{"UnknownShellPasses", {"c", "zsh", "echo", 1}, std::nullopt}),
    [](const auto& info) { return info.param.name; });

std::string written(const RunResponse& r) {
    std::string out;
    appendJSON(out, r);
    return out;
}

TEST(RunResponseJSONTest, EveryKeyInFieldOrderEvenWhenEmpty) {
    EXPECT_EQ(written({}),
              R"({"check_id":"","status":"","stdout":"","stderr":"","exit_code":0})");
}

TEST(RunResponseJSONTest, ValuesAreEscaped) {
    const RunResponse r{"disk<1>", "error", "a<b & \"c\"\r\n", "\xFF", -1};
    EXPECT_EQ(written(r),
              R"({"check_id":"disk\u003c1\u003e","status":"error",)"
              R"("stdout":"a\u003cb \u0026 \"c\"\r\n","stderr":"\ufffd","exit_code":-1})");
}

TEST(RunResponseJSONTest, AppendsToWhatIsThere) {
    std::string out = "HTTP body: ";
    appendJSON(out, RunResponse{"c", "success", "", "", 0});
    EXPECT_EQ(out,
              R"(HTTP body: {"check_id":"c","status":"success","stdout":"","stderr":"",)"
              R"("exit_code":0})");
}

// The output limit's counts follow the contract's keys, each only when
// something of its stream was dropped: a reply with nothing dropped is the
// contract's byte for byte.
TEST(RunResponseJSONTest, DroppedCountsOnlyWhenSomethingWasDropped) {
    RunResponse r{"c", "success", "y", "", 0};
    const std::string plain = R"({"check_id":"c","status":"success","stdout":"y","stderr":"","exit_code":0)";
    EXPECT_EQ(written(r), plain + "}");
    r.StdoutDropped = 1951424;
    EXPECT_EQ(written(r), plain + R"(,"stdout_dropped":1951424})");
    r.StderrDropped = 7;
    EXPECT_EQ(written(r), plain + R"(,"stdout_dropped":1951424,"stderr_dropped":7})");
    r.StdoutDropped = 0;
    EXPECT_EQ(written(r), plain + R"(,"stderr_dropped":7})");
    // Saturated, never wrapped into a negative number.
    r.StderrDropped = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(written(r), plain + R"(,"stderr_dropped":9223372036854775807})");
}

}  // namespace
}  // namespace qelva::api
