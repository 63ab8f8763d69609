// The runner's rules that need no process: the shell table, exit codes and
// their texts, the deadline's arithmetic, what a failed read makes of a run.

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include "internal/runner/containment.h"
#include "internal/runner/follow.h"
#include "internal/runner/process.h"
#include "internal/runner/runner.h"
#include "tests/runner/run_helpers.h"

namespace qelva::runner {
namespace {

// Table rows print by name: the lookup GoogleTest makes finds the printer
// only in the rows' own namespace.
using runner::PrintTo;

struct ShellRow {
    const char* name;
    std::string_view shell;
    std::string_view program;
    std::string_view flag;
};

class ShellTable : public ::testing::TestWithParam<ShellRow> {};

TEST_P(ShellTable, SelectsProgramAndArguments) {
    const ShellRow& row = GetParam();
    const std::string script = "  echo \"a  b\"\n";
    const ShellCommand command = shellCommand(row.shell, script);
    EXPECT_EQ(command.program, row.program);
    if (row.program.empty()) {
        EXPECT_TRUE(command.args.empty());
        return;
    }
    ASSERT_EQ(command.args.size(), 2u);
    EXPECT_EQ(command.args[0], row.flag);
    EXPECT_EQ(command.args[1], script);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ShellTable,
    ::testing::Values(ShellRow{"Bash", "bash", "bash", "-c"},
                      ShellRow{"BashCapitals", "BASH", "bash", "-c"},
                      ShellRow{"BashBlanksAround", " \tBash\r\n", "bash", "-c"},
                      ShellRow{"BashNoBreakSpace", "\u00A0bash\u3000", "bash", "-c"},
                      ShellRow{"PowerShellBlanksAround", " PowerShell ", "powershell", "-Command"},
                      ShellRow{"PowerShellCapitals", "POWERSHELL", "powershell", "-Command"},
                      ShellRow{"Sh", "sh", "", ""},
                      ShellRow{"Cmd", "cmd", "", ""},
                      ShellRow{"Pwsh", "pwsh", "", ""},
                      ShellRow{"Zsh", "zsh", "", ""},
                      ShellRow{"Empty", "", "", ""},
                      ShellRow{"InnerBlank", "power shell", "", ""},
                      ShellRow{"PathToBash", "/bin/bash", "", ""},
                      // U+200B is not white space.
                      ShellRow{"ZeroWidthSpace", "bash\u200B", "", ""},
                      // U+017F lower-cases to itself; only case folding would
                      // make it an s.
                      ShellRow{"LongS", "BA\u017FH", "", ""},
                      // U+212A lower-cases to k; no letter of the names.
                      ShellRow{"KelvinSign", "\u212Abash", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct ExitRow {
    const char* name;
    std::optional<RunError> error;
    std::int64_t code;
    std::string text;
};

class ExitCodes : public ::testing::TestWithParam<ExitRow> {};

TEST_P(ExitCodes, CodeAndText) {
    const ExitRow& row = GetParam();
    EXPECT_EQ(exitCode(row.error ? &*row.error : nullptr), row.code);
    if (row.error) {
        EXPECT_EQ(row.error->text(), row.text);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ExitCodes,
    ::testing::Values(ExitRow{"NoError", std::nullopt, 0, ""},
                      ExitRow{"Three", RunError::exited(3), 3, "exit status 3"},
                      ExitRow{"LastDecimal", RunError::exited(65535), 65535, "exit status 65535"},
                      ExitRow{"FirstHex", RunError::exited(65536), 65536, "exit status 0x10000"},
                      ExitRow{"CrashCode", RunError::exited(0xC0000005u), 3221225477, "exit status 0xc0000005"},
                      ExitRow{"Largest", RunError::exited(0xFFFFFFFFu), 4294967295, "exit status 0xffffffff"},
                      ExitRow{"Signalled", RunError::signalled("killed"), -1, "signal: killed"},
                      ExitRow{"Failed", RunError::failed("exec: \"bash\": executable file not found in $PATH"), -1,
                              "exec: \"bash\": executable file not found in $PATH"}),
    [](const auto& info) { return std::string(info.param.name); });

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

Clock::time_point at(std::int64_t ns) { return Clock::time_point(Clock::duration(ns)); }

struct DeadlineRow {
    const char* name;
    std::int64_t now;
    std::int64_t seconds;
    Clock::time_point expected;
};

class DeadlineArithmetic : public ::testing::TestWithParam<DeadlineRow> {};

TEST_P(DeadlineArithmetic, SaturatesInsteadOfWrapping) {
    const DeadlineRow& row = GetParam();
    EXPECT_EQ(deadlineAfter(at(row.now), row.seconds).at, row.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DeadlineArithmetic,
    ::testing::Values(DeadlineRow{"OneSecond", 5, 1, at(1'000'000'005)},
                      DeadlineRow{"LargestThatFits", 0, 9'223'372'036, at(9'223'372'036'000'000'000)},
                      DeadlineRow{"FirstThatDoesNotFit", 0, 9'223'372'037, Clock::time_point::max()},
                      DeadlineRow{"Largest", 1'000, kMax, Clock::time_point::max()},
                      DeadlineRow{"SumPastTheClock", kMax - 10, 1, Clock::time_point::max()},
                      DeadlineRow{"Zero", 7, 0, at(7)},
                      DeadlineRow{"Negative", 2'000'000'000, -1, at(1'000'000'000)},
                      DeadlineRow{"MostNegative", 1'000, kMin, Clock::time_point::min()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Deadline, HugeLimitHasNotPassedAndZeroHas) {
    EXPECT_FALSE(deadlineAfter(Clock::now(), kMax).passed());
    EXPECT_TRUE(deadlineAfter(Clock::now(), 0).passed());
}

TEST(EndOfFile, OnlyTheHostsEndOfStreamIsEndOfFile) {
    EXPECT_TRUE(isEndOfFile(boost::asio::error::eof));
    // Windows' ERROR_BROKEN_PIPE: every writer has gone.
    EXPECT_TRUE(isEndOfFile(boost::asio::error::broken_pipe));
    EXPECT_FALSE(isEndOfFile(boost::asio::error::operation_aborted));
    EXPECT_FALSE(isEndOfFile(boost::asio::error::access_denied));
    EXPECT_FALSE(isEndOfFile(boost::asio::error::connection_reset));
}

struct ReadFailureRow {
    const char* name;
    std::optional<RunError> child;
    bool outFailed;
    bool errFailed;
    std::int64_t code;
    std::string text;
};

class ReadFailures : public ::testing::TestWithParam<ReadFailureRow> {};

// A failure whose text is the same on every host.
const boost::system::error_code kFailed = boost::asio::error::not_found;
const std::string kFailedText = "read: " + kFailed.message();

TEST_P(ReadFailures, AreTheRunsErrorKeepingTheChildsExitCode) {
    const ReadFailureRow& row = GetParam();
    const boost::system::error_code none;
    const std::optional<RunError> error =
        withReadFailures(row.child, row.outFailed ? kFailed : none, row.errFailed ? kFailed : none);
    EXPECT_EQ(exitCode(error ? &*error : nullptr), row.code);
    EXPECT_EQ(error ? error->text() : std::string(), row.text == "{read}" ? kFailedText : row.text);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ReadFailures,
    ::testing::Values(ReadFailureRow{"NoneCleanExit", std::nullopt, false, false, 0, ""},
                      ReadFailureRow{"NoneNonZeroExit", RunError::exited(3), false, false, 3, "exit status 3"},
                      ReadFailureRow{"StdoutAfterCleanExit", std::nullopt, true, false, -1, "{read}"},
                      ReadFailureRow{"StderrAfterCleanExit", std::nullopt, false, true, -1, "{read}"},
                      ReadFailureRow{"KeepsTheExitCode", RunError::exited(3), true, false, 3, "{read}"},
                      ReadFailureRow{"KeepsACrashCode", RunError::exited(0xC0000005u), false, true, 3221225477,
                                     "{read}"},
                      ReadFailureRow{"AfterASignal", RunError::signalled("broken pipe"), true, true, -1, "{read}"},
                      ReadFailureRow{"AfterALostChild", RunError::failed("wait: lost"), true, false, -1, "{read}"}),
    [](const auto& info) { return std::string(info.param.name); });


// A child writing many small pieces: each read gets room without the buffer
// being cleared again before it, and what was read stays where it was put.
TEST(ReadRoom, IsClearedOnceAsItGrowsNotBeforeEveryRead) {
    std::string buffer;
    std::size_t used = 0;
    int clearings = 0;
    constexpr std::size_t kPiece = 100;
    constexpr int kReads = 20'000;  // about 2 MB
    for (int i = 0; i < kReads; ++i) {
        const std::size_t before = buffer.size();
        const std::size_t window = makeRoom(buffer, used);
        if (buffer.size() != before) ++clearings;
        ASSERT_GE(window, kPiece);
        ASSERT_LE(window, kMaxRead);
        ASSERT_GE(buffer.size(), used + window);
        // Only room about to be read into is touched, never the whole capacity.
        ASSERT_LE(buffer.size(), used + kMaxRead);
        std::fill_n(buffer.data() + used, kPiece, static_cast<char>('a' + i % 26));
        used += kPiece;
    }
    buffer.resize(used);
    for (int i = 0; i < kReads; ++i) {
        ASSERT_EQ(buffer[static_cast<std::size_t>(i) * kPiece], static_cast<char>('a' + i % 26)) << i;
    }
    // Each extension covers up to a full read's window, so there are about as
    // many as the output has windows, plus one per doubling of the capacity
    // while it is still smaller than a window; clearing before every read
    // would be one per read.
    EXPECT_LE(clearings, static_cast<int>(kReads * kPiece / (kMaxRead - kFirstRead)) + 16);
}

struct CutRow {
    const char* name;
    std::string kept;
    std::uint64_t dropped;
    std::string wantKept;
    std::uint64_t wantDropped;
};

// The limit's cut undone back to a whole sequence, and nothing else touched.
const CutRow kCuts[] = {
    {"NothingDroppedNothingCut", "a\xC3", 0, "a\xC3", 0},
    {"WholeAscii", "ab", 5, "ab", 5},
    {"WholeTwoByte", "a\xC3\xA9", 5, "a\xC3\xA9", 5},
    {"LeadOfTwo", "a\xC3", 5, "a", 6},
    {"TwoOfThree", "a\xE2\x82", 1, "a", 3},
    {"ThreeOfFour", "\xF0\x9F\x98", 1, "", 4},
    {"WholeFour", "\xF0\x9F\x98\x80", 1, "\xF0\x9F\x98\x80", 1},
    // Never the start of a sequence, so not the limit's doing.
    {"InvalidLead", "a\xFF", 1, "a\xFF", 1},
    {"StrayContinuation", "a\x80", 1, "a\x80", 1},
    // E0 80 can never become valid (overlong): left as written.
    {"ImpossiblePrefix", "a\xE0\x80", 1, "a\xE0\x80", 1},
};

class CutToWholeSequence : public ::testing::TestWithParam<CutRow> {};

TEST_P(CutToWholeSequence, UndoesOnlyTheLimitsCut) {
    const CutRow& row = GetParam();
    std::string kept = row.kept;
    std::uint64_t dropped = row.dropped;
    cutToWholeSequence(kept, dropped);
    EXPECT_EQ(kept, row.wantKept);
    EXPECT_EQ(dropped, row.wantDropped);
}

INSTANTIATE_TEST_SUITE_P(Rows, CutToWholeSequence, ::testing::ValuesIn(kCuts),
                         [](const auto& info) { return std::string(info.param.name); });

// Room never reaches past the limit, and once the limit is reached reads go
// to the counted scratch, not the buffer.
TEST(Capture, KeepsUpToTheLimitThenCountsWhatItDrops) {
    std::string buffer;
    std::uint64_t dropped = 0;
    std::size_t total = 0;
    {
        Capture capture(buffer, dropped, 10000);
        while (total < 50000) {
            const auto room = capture.room();
            ASSERT_GT(room.size(), 0u);
            const std::size_t n = std::min<std::size_t>(room.size(), 3000);
            std::fill_n(static_cast<char*>(room.data()), n, 'x');
            capture.took(n);
            total += n;
            // Only bytes within the limit are ever touched in the buffer.
            ASSERT_LE(buffer.size(), 10000u);
        }
    }
    EXPECT_EQ(buffer, std::string(10000, 'x'));
    EXPECT_EQ(dropped, total - 10000);
}

TEST(Capture, WithoutALimitKeepsEverything) {
    std::string buffer = "ab";
    std::uint64_t dropped = 0;
    {
        Capture capture(buffer, dropped, std::nullopt);
        const auto room = capture.room(3);
        ASSERT_EQ(room.size(), 3u);
        std::copy_n("cde", 3, static_cast<char*>(room.data()));
        capture.took(3);
    }
    EXPECT_EQ(buffer, "abcde");
    EXPECT_EQ(dropped, 0u);
}

}  // namespace
}  // namespace qelva::runner
