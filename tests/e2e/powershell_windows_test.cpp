// POST /run with shell "powershell" through the built qelva-agent.exe and a
// real PowerShell 7 for Windows under Wine: the command line the agent
// quotes meets PowerShell's own parser. PowerShell lies in the suite's prefix
// (scripts/wine-powershell, run by the fixture wine_powershell); where it is
// not there every case is skipped with the reason, unless CI=true or
// QELVA_REQUIRE_POWERSHELL is set, where a skip would hide that nothing was
// shown and so fails.
//
// Under Wine the agent finds, first on its PATH, the suite's console
// launcher as `powershell.exe` (pwsh needs a console Wine cannot make for
// it), then Wine's own directories, its stub powershell.exe among them; and
// pwsh reads the suite's all-users profile, which finds programs by bare
// name. The first rows show that each of these is in place: each would read
// otherwise without it.
//
// Expected values are what PowerShell documents (-Command runs the one
// argument; without exit the code is 0 when the last statement succeeded and
// 1 when it failed or a terminating error ended the script; exit N ends it
// with N, all 32 bits of it on Windows) and what the agent's outcome tables
// make of them. PowerShell writes CR LF line ends on Windows.

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/wine_powershell.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using namespace qelva::test::wine;

std::string replyBody(const std::string& id, const std::string& status, const std::string& out,
                      const std::string& err, long long exitCode) {
    return R"({"check_id":)" + quoted(id) + R"(,"status":)" + quoted(status) + R"(,"stdout":)" + quoted(out) +
           R"(,"stderr":)" + quoted(err) + R"(,"exit_code":)" + std::to_string(exitCode) + "}\n";
}

// PowerShell 7 colours its error records whether or not standard error is a
// console: the error style (ESC [31;1m) before the category and before the
// message, a reset after.
std::string coloured(const std::string& category, const std::string& message) {
    return "\x1b[31;1m" + category + ": \x1b[31;1m" + message + "\x1b[0m";
}

// Which agent a row asks.
enum class Which { None, NoColor, KillTree };

struct Row {
    const char* name;
    std::string script;
    std::string status;
    std::string out;
    std::string err;
    long long exitCode;
    Which agent = Which::None;
};

const std::string kLongText(30000, 'x');

std::vector<Row> rows() {
    return {
        // The harness itself: without the launcher's hidden console pwsh
        // would end at once with 0 and no output; with Wine's stub first on
        // PATH nothing would be printed either; without the profile `cmd`
        // would not be found.
        {"ConsoleHost", "$Host.Name", "success", "ConsoleHost", "", 0},
        {"RealPowerShell", "$PSVersionTable.PSVersion.ToString(); $PSVersionTable.PSEdition", "success",
         "7.6.9\r\nCore", "", 0},
        {"ProgramByBareName", "cmd /c exit 5; exit $LASTEXITCODE", "error", "", "exit status 5", 5},

        {"PlainOutput", "Write-Output 'first'; 'second'", "success", "first\r\nsecond", "", 0},
        {"TrimmedAtTheEndsOnly", "''; '  first'; ''; 'second  '; ''", "success", "first\r\n\r\nsecond", "", 0},
        {"ExitCode", "Write-Output 'out'; exit 3", "error", "out", "exit status 3", 3},
        {"Throw", "Write-Output 'before'; throw 'boom'; Write-Output 'after'", "error", "before",
         coloured("Exception", "boom"), 1},
        {"ThrowWithoutColour", "Write-Error 'bad'; throw 'boom'", "error", "", "Write-Error: bad\r\nException: boom",
         1, Which::NoColor},
        {"WriteErrorThenSuccess", "Write-Error 'bad'; Write-Output 'after'", "success", "after",
         coloured("Write-Error", "bad"), 0},
        // Windows keeps all 32 bits of an exit code; -1 is 0xffffffff.
        {"ExitCodeAbove255", "exit 300", "error", "", "exit status 300", 300},
        {"ExitMinusOne", "exit -1", "error", "", "exit status 0xffffffff", 4294967295LL},
        // Out: the console's code page (437 in Wine's prefix), where é is the
        // byte 0x82, which is no UTF-8 and so arrives as \ufffd; UTF-8 once
        // the script asks for it.
        {"NonAsciiInTheConsoleCodePage", "[Console]::OutputEncoding.CodePage; 'h\xC3\xA9llo'", "success",
         "437\r\nh\x82llo", "", 0},
        {"NonAsciiAsUtf8",
         "[Console]::OutputEncoding = [Text.Encoding]::UTF8; 'h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80'", "success",
         "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80", "", 0},
        // In: the script's UTF-8 reaches PowerShell as the code points it
        // encodes.
        {"NonAsciiInTheScript", "[int][char]'\xC3\xA9'; [int][char]'\xE2\x82\xAC'; 'h\xC3\xA9llo'.Length", "success",
         "233\r\n8364\r\n5", "", 0},
        // One argument, whole, through the agent's quoting and PowerShell's
        // parser.
        {"DoubleQuotesInDoubleQuotes", "\"say \"\"hi\"\" and `\"bye`\"\"", "success", "say \"hi\" and \"bye\"", "",
         0},
        {"DoubleQuoteInSingleQuotes", "'a\"b'", "success", "a\"b", "", 0},
        {"BackslashBeforeQuote", "'a\\\"b'", "success", "a\\\"b", "", 0},
        {"TwoBackslashesBeforeQuote", "'c\\\\\"d'", "success", "c\\\\\"d", "", 0},
        {"TrailingBackslash", "Write-Output end\\", "success", "end\\", "", 0},
        {"BackslashesBeforeClosingQuote", "\"C:\\x\\\\\"", "success", "C:\\x\\\\", "", 0},
        {"Variable", "$x = 'value'; \"$x\"; '$x'", "success", "value\r\n$x", "", 0},
        {"Subexpression", "\"$(1 + 2) $((Get-Date -Year 2001).Year)\"", "success", "3 2001", "", 0},
        {"Backticks", "\"a`tb`$c``\"", "success", "a\tb$c`", "", 0},
        {"HereStrings", "$n = 'N'\n@\"\nexpand \"$n\" `$n\n\"@\n@'\nliteral \"$n\" `$n\n'@", "success",
         "expand \"N\" $n\r\nliteral \"$n\" `$n", "", 0},
        {"PercentNotExpanded", "'%PATH%'", "success", "%PATH%", "", 0},
        {"CrLfLines", "'one'\r\n'two'\r\nexit 4\r\n", "error", "one\r\ntwo", "exit status 4", 4},
        {"LfLines", "  'one'\n'two'\n  ", "success", "one\r\ntwo", "", 0},
        {"ThirtyKilobytes", "$s = '" + kLongText + "'; $s.Length; $s.Trim('x').Length", "success", "30000\r\n0", "",
         0},
        {"StdinIsTheNullDevice", "[Console]::IsInputRedirected; \"read $([Console]::In.ReadToEnd().Length)\"",
         "success", "True\r\nread 0", "", 0},
    };
}


class WindowsPowerShell : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto missing = powershellMissing()) {
            if (powershellRequired()) FAIL() << *missing << " (CI or QELVA_REQUIRE_POWERSHELL is set)";
            GTEST_SKIP() << *missing;
        }
        temp_.emplace("qelva-powershell-test");
        start(Which::None, {});
        start(Which::NoColor, {{L"NO_COLOR", L"1"}});
        start(Which::KillTree, {{L"QELVA_AGENT_KILL_TREE", L"1"}});
    }
    void TearDown() override {
        for (auto& agent : agents_) agent.reset();
        temp_.reset();
    }

    std::uint16_t port(Which settings) const { return ports_[static_cast<int>(settings)]; }

    std::string ask(Which settings, const std::string& id, const std::string& script, int timeout) {
        return bodyOf(exchangeOnce(port(settings), runRequest(id, script, timeout)));
    }

private:
    void start(Which settings, const qelva::test::wine::Settings& values) {
        const int at = static_cast<int>(settings);
        const fs::path self = qelva::test::selfDir();
        ASSERT_TRUE(startAgent(agents_[at], ports_[at], self / QELVA_AGENT_RELATIVE,
                               self / QELVA_LAUNCHER_DIR_RELATIVE, temp_->path(), values))
            << "the agent does not listen: " << agents_[at]->log();
    }

    std::optional<qelva::testing::TempDir> temp_;
    std::optional<Agent> agents_[3];
    std::uint16_t ports_[3] = {};
};

// Every row, eight at a time: pwsh takes a second or more to start under
// Wine, and the rows are independent. That they run at once is itself a row
// of the table (concurrent runs).
TEST_F(WindowsPowerShell, AnswersEveryRow) {
    const std::vector<Row> table = rows();
    std::vector<std::string> replies(table.size());
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < 8; ++i) {
        workers.emplace_back([&] {
            for (std::size_t at; (at = next++) < table.size();) {
                replies[at] = ask(table[at].agent, table[at].name, table[at].script, 120);
            }
        });
    }
    for (auto& worker : workers) worker.join();
    for (std::size_t i = 0; i < table.size(); ++i) {
        const Row& row = table[i];
        EXPECT_EQ(replies[i], replyBody(row.name, row.status, row.out, row.err, row.exitCode)) << row.name;
        std::printf("%-30s %s", row.name, replies[i].c_str());
    }
}

// At the deadline the run is a timeout, answered at the deadline, and
// nothing of it is left: not the launcher the agent started, nor PowerShell
// under it. With and without the agent's own job for each run.
TEST_F(WindowsPowerShell, TimeoutLeavesNothingRunning) {
    constexpr int kDeadline = 10;
    for (const Which settings : {Which::None, Which::KillTree}) {
        SCOPED_TRACE(settings == Which::None ? "without QELVA_AGENT_KILL_TREE" : "with QELVA_AGENT_KILL_TREE=1");
        const auto start = Clock::now();
        const std::string reply = ask(settings, "t", "Write-Output $PID; Start-Sleep 60", kDeadline);
        const auto took = Clock::now() - start;
        const std::string head = R"({"check_id":"t","status":"timeout","stdout":")";
        const std::string tail = R"(","stderr":"execution timed out","exit_code":-1})"
                                 "\n";
        ASSERT_TRUE(reply.starts_with(head) && reply.ends_with(tail)) << reply;
        const std::string printed = reply.substr(head.size(), reply.size() - head.size() - tail.size());
        const DWORD pid = static_cast<DWORD>(std::strtoul(printed.c_str(), nullptr, 10));
        ASSERT_NE(pid, 0u) << "PowerShell printed no process id before the deadline: " << reply;
        EXPECT_GE(took, std::chrono::seconds(kDeadline));
        EXPECT_LT(took, std::chrono::seconds(kDeadline + 20));
        // PowerShell is gone, or ends within a few seconds of the reply (the
        // launcher's job closes with the launcher).
        HANDLE powershell = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
        if (powershell) {
            EXPECT_EQ(::WaitForSingleObject(powershell, 15000), WAIT_OBJECT_0) << "PowerShell " << pid << " runs on";
            ::CloseHandle(powershell);
        }
    }
}

}  // namespace
