// POST /run with shell "powershell" against the built agent and a real
// PowerShell 7 (pwsh), found as the agent finds a shell: a program named
// powershell on its PATH, here a link to pwsh in a directory of the test's
// own. Where pwsh is missing every case is skipped with the reason, unless
// QELVA_REQUIRE_POWERSHELL is set (CI sets it): there a skip would hide that
// nothing was shown, so it fails.
//
// The expected values are what PowerShell documents for its command line
// (-Command runs the one argument as the script; without exit the process's
// code is 0 when the last statement succeeded and 1 when it failed, or when a
// terminating error ended the script; exit N ends it with N) and what the
// agent's outcome tables make of them.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "tests/e2e/agent_fixture.h"
#include "tests/support/powershell_host.h"

namespace qelva::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string post(const std::string& body) {
    return "POST /run HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A JSON string literal as the agent writes one: the quote, the backslash
// and the five control characters that have one in their short form, the
// other controls as \u escapes, all else (UTF-8 included) as is.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        const char* const shortForms = "\"\"\\\\\bb\ff\nn\rr\tt";
        const char* form = nullptr;
        for (const char* f = shortForms; *f; f += 2) {
            if (*f == c) form = f;
        }
        if (form) {
            out += '\\';
            out += form[1];
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string runBody(const std::string& id, const std::string& script, int timeout) {
    return R"({"check_id":)" + quoted(id) + R"(,"shell":"powershell","script":)" + quoted(script) +
           R"(,"timeout_seconds":)" + std::to_string(timeout) + "}";
}

// The reply the agent writes for a run response: its writer escapes <, >
// and & as \u escapes as well, which none of the expected texts holds.
std::string replyBody(const std::string& id, const std::string& status, const std::string& out,
                      const std::string& err, long long exitCode) {
    return R"({"check_id":)" + quoted(id) + R"(,"status":)" + quoted(status) + R"(,"stdout":)" + quoted(out) +
           R"(,"stderr":)" + quoted(err) + R"(,"exit_code":)" + std::to_string(exitCode) + "}\n";
}

// PowerShell 7 colours its error records whether or not its standard error
// is a terminal: the error style ($PSStyle.Formatting.Error, ESC [31;1m)
// before the category and before the message, a reset after.
std::string coloured(const std::string& category, const std::string& message) {
    return "\x1b[31;1m" + category + ": \x1b[31;1m" + message + "\x1b[0m";
}

// The agent runs with the test's environment, less what would make the runs
// depend on the console the test was started from: no TERM (a service has
// none) and no NO_COLOR; and with the link's directory first on PATH.
class PowerShellRuns : public Agent {
protected:
    void SetUp() override {
        const auto pwsh = findPwsh();
        if (!pwsh) {
            if (powershellRequired()) FAIL() << *powershellMissing() << " (QELVA_REQUIRE_POWERSHELL is set)";
            GTEST_SKIP() << *powershellMissing();
        }
        link_ = std::make_unique<PowerShellLink>(*pwsh);
        ASSERT_TRUE(link_->ok()) << "cannot link powershell to " << *pwsh;
        saved_ = {{"PATH", save("PATH")}, {"TERM", save("TERM")}, {"NO_COLOR", save("NO_COLOR")}};
        ::setenv("PATH", link_->searchPath().c_str(), 1);
        ::unsetenv("TERM");
        if (noColor_) {
            ::setenv("NO_COLOR", noColor_, 1);
        } else {
            ::unsetenv("NO_COLOR");
        }
        Agent::SetUp();
    }

    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

    std::optional<Response> ask(const std::string& id, const std::string& script, int timeout,
                                std::chrono::seconds wait = 60s) {
        RawConnection connection(port_, wait);
        if (!connection.send(post(runBody(id, script, timeout)))) return std::nullopt;
        return connection.readResponse();
    }

    // NO_COLOR for the agent's environment, or none.
    const char* noColor_ = nullptr;

private:
    static std::optional<std::string> save(const char* name) {
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    }

    std::unique_ptr<PowerShellLink> link_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

struct Row {
    const char* name;
    std::string script;
    std::string status;
    std::string out;
    std::string err;
    long long exitCode;
};

// A failing row is named, not dumped as bytes.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class PowerShellRow : public PowerShellRuns, public ::testing::WithParamInterface<Row> {};

TEST_P(PowerShellRow, Answers) {
    const Row& row = GetParam();
    const auto reply = ask(row.name, row.script, 60);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(reply->body, replyBody(row.name, row.status, row.out, row.err, row.exitCode));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PowerShellRow,
    ::testing::Values(
        // Lines end in a line feed on Linux (CR LF on Windows).
        Row{"PlainOutput", "Write-Output 'first'; 'second'", "success", "first\nsecond", "", 0},
        Row{"ExitCode", "Write-Output 'out'; exit 3", "error", "out", "exit status 3", 3},
        // A terminating error ends the script with 1, its record on standard
        // error in the concise view, PowerShell 7's default: "Exception: "
        // and the message.
        Row{"Throw", "Write-Output 'before'; throw 'boom'; Write-Output 'after'", "error", "before",
            coloured("Exception", "boom"), 1},
        // What a script can do against the colours: plain text from then on.
        Row{"ThrowAsPlainText", "$PSStyle.OutputRendering = 'PlainText'; throw 'boom'", "error", "",
            "Exception: boom", 1},
        // A non-terminating error: the script goes on, and only whether the
        // last statement failed decides the code.
        Row{"WriteErrorLast", "Write-Output 'before'; Write-Error 'bad'", "error", "before",
            coloured("Write-Error", "bad"), 1},
        Row{"WriteErrorThenSuccess", "Write-Error 'bad'; Write-Output 'after'", "success", "after",
            coloured("Write-Error", "bad"), 0},
        // The host is asked to end with 7 once the command is done: the rest
        // of the script still runs.
        Row{"SetShouldExit", "$host.SetShouldExit(7); Write-Output 'after'", "error", "after", "exit status 7", 7},
        // A process's exit status on Linux is the low 8 bits of the code
        // (Windows keeps all 32: 300 there).
        Row{"ExitCodeAbove255", "exit 300", "error", "", "exit status 44", 44},
        // In: the script's UTF-8 reaches PowerShell as the code points it
        // encodes. Out: PowerShell writes UTF-8 on Linux, whatever the locale.
        Row{"NonAscii",
            "Write-Output 'h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80'; Write-Output ([int][char]'\xC3\xA9'); "
            "Write-Output ([char]0x20AC)",
            "success", "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80\n233\n\xE2\x82\xAC", "", 0},
        // One argument, untouched: blanks around it, both quotes, $ (expanded
        // by PowerShell in double quotes only), backticks (PowerShell's
        // escape), a backslash (nothing to PowerShell) and an expandable
        // here-string, whose closing "@ must start its line.
        Row{"MultiLineQuoting",
            "  $name = 'wor\"ld'\n"
            "$s = @\"\n"
            "a \"$name\" `$notvar `t|\n"
            "'single' $($name.Length)\n"
            "\"@\n"
            "Write-Output $s\n"
            "Write-Output 'lit $name `n \\'\n  ",
            "success", "a \"wor\"ld\" $notvar \t|\n'single' 6\nlit $name `n \\", "", 0},
        // Standard input is the null device: redirected, and at its end at
        // once.
        Row{"StdinIsTheNullDevice",
            "[Console]::IsInputRedirected; $t = [Console]::In.ReadToEnd(); \"read $($t.Length)\"; @($input).Count",
            "success", "True\nread 0\n0", "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// NO_COLOR in the agent's environment reaches PowerShell, which then writes
// its error records as plain text: what an operator can set once for all
// scripts.
class PowerShellWithoutColour : public PowerShellRuns {
protected:
    PowerShellWithoutColour() { noColor_ = "1"; }
};

TEST_F(PowerShellWithoutColour, ErrorsArePlainText) {
    const auto reply = ask("nc", "Write-Error 'bad'; throw 'boom'", 60);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, replyBody("nc", "error", "", "Write-Error: bad\nException: boom", 1));
}

// The state letter of a process from /proc, or nothing once it is gone.
std::optional<char> processState(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return std::nullopt;
    const std::size_t end = text.rfind(')');
    if (end == std::string::npos || end + 2 >= text.size()) return std::nullopt;
    return text[end + 2];
}

// The program a process runs, from its command line; empty once it is gone.
std::string programOf(pid_t pid) {
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
    std::string program;
    std::getline(cmdline, program, '\0');
    return program;
}

// At the deadline the agent ends its direct child and nothing else, and
// answers then, not when what the script started lets go of the output
// pipes it inherited. The direct child is PowerShell itself where pwsh is
// the program of the Linux packages; the .NET global tool's pwsh is a
// launcher that runs PowerShell as a child of its own (seen as its parent),
// and there PowerShell outlives the launcher like anything else the script
// started.
TEST_F(PowerShellRuns, TimeoutEndsTheDirectChildOnly) {
    const auto start = Clock::now();
    const auto reply = ask("t",
                           "Write-Output $PID; Write-Output (Get-Process -Id $PID).Parent.Id; "
                           "$p = Start-Process -FilePath sleep -ArgumentList 30 -PassThru; Write-Output $p.Id; "
                           "Start-Sleep 60",
                           10);
    const auto took = Clock::now() - start;
    ASSERT_TRUE(reply);
    const std::string& body = reply->body;
    const std::string head = R"({"check_id":"t","status":"timeout","stdout":")";
    const std::string tail = R"(","stderr":"execution timed out","exit_code":-1})"
                             "\n";
    ASSERT_TRUE(body.starts_with(head) && body.ends_with(tail)) << body;
    std::string lines = body.substr(head.size(), body.size() - head.size() - tail.size());
    for (std::size_t at; (at = lines.find("\\n")) != std::string::npos;) lines.replace(at, 2, " ");
    std::istringstream pids(lines);
    pid_t powershell = 0, parent = 0, started = 0;
    ASSERT_TRUE(pids >> powershell >> parent >> started) << body;
    const bool launched = parent != agent_->pid();

    // Ten seconds leave pwsh, slow to start on a busy machine, time to
    // print what it started before the deadline.
    EXPECT_GE(took, 9s);
    EXPECT_LT(took, 25s);
    // The direct child is gone and reaped, not left as a zombie.
    EXPECT_EQ(processState(launched ? parent : powershell), std::nullopt);
    EXPECT_EQ(childCount(agent_->pid()), 0u);
    // What it started still runs; this test started it, and ends it.
    const auto state = processState(started);
    EXPECT_TRUE(state && *state != 'Z') << "the program the script started was ended too";
    if (programOf(started).ends_with("sleep")) ::kill(started, SIGKILL);
    if (launched) {
        const auto shellState = processState(powershell);
        EXPECT_TRUE(shellState && *shellState != 'Z') << "PowerShell under the launcher was ended too";
        if (programOf(powershell).ends_with("dotnet")) ::kill(powershell, SIGKILL);
    }
    std::printf("pwsh is %s; at the deadline PowerShell %s\n",
                launched ? "a launcher running PowerShell as its child" : "PowerShell itself",
                launched ? "ran on" : "was ended");
}

// Twenty runs at once each get their own reply, and leave no child or
// descriptor behind.
TEST_F(PowerShellRuns, TwentyAtOnce) {
    waitUntilIdle();
    const std::size_t descriptors = lastingDescriptorCount(agent_->pid());
    constexpr int kRuns = 20;
    std::vector<std::unique_ptr<RawConnection>> connections;
    for (int i = 0; i < kRuns; ++i) {
        connections.push_back(std::make_unique<RawConnection>(port_, 120s));
        const std::string script = "Write-Output 'run " + std::to_string(i) + "'; exit " + std::to_string(i % 3);
        ASSERT_TRUE(connections.back()->send(post(runBody("c" + std::to_string(i), script, 120))));
    }
    for (int i = 0; i < kRuns; ++i) {
        const auto reply = connections[static_cast<std::size_t>(i)]->readResponse();
        ASSERT_TRUE(reply) << i;
        const int code = i % 3;
        // Appended, not concatenated: g++ 12 warns falsely (-Wrestrict) on
        // a literal plus a temporary here.
        std::string out = "run ", err;
        out += std::to_string(i);
        if (code != 0) {
            err = "exit status ";
            err += std::to_string(code);
        }
        EXPECT_EQ(reply->body, replyBody("c" + std::to_string(i), code == 0 ? "success" : "error", out, err, code));
    }
    connections.clear();
    expectSettledAt(descriptors);
}

}  // namespace
}  // namespace qelva::testing
