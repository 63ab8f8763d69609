// The suite for a real Windows host: scripts through the host's own shells,
// powershell.exe and, where it is installed, a Windows build of bash.exe
// (Git for Windows, MSYS2), each found on PATH as the agent finds it. A case
// is skipped, with the reason printed, where its shell is missing, is the WSL
// launcher, or is Wine's stand-in; under Wine every case skips. A pass shows
// that the command line, the deadline and the error mode hold with the real
// programs, which no stand-in can show.

#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "internal/runner/process.h"
#include "internal/runner/runner.h"
#include "internal/sys/settings.h"
#include "internal/sys/wide.h"
#include "tests/runner/run_helpers.h"
#include "tests/runner/wine.h"
#include "tests/support/windows_host.h"

namespace qelva::runner {
namespace {

// Table rows print by name: the lookup GoogleTest makes finds the printer
// only in the rows' own namespace.
using runner::PrintTo;

// Why the shell cannot be used here, or nothing when it can.
std::optional<std::string> unusable(const std::string& shell) {
    if (test::underWine()) return "Wine's " + shell + ".exe, if any, is a stand-in, not the shell";
    const Located located = locateProgram(shell);
    if (located.error) return located.error->text();
    const std::string path = sys::Narrow(located.path);
    std::wstring system(MAX_PATH, L'\0');
    system.resize(::GetSystemDirectoryW(system.data(), MAX_PATH));
    const std::wstring& found = located.path;
    const bool inSystem = found.size() > system.size() && found[system.size()] == L'\\' &&
                          ::CompareStringOrdinal(found.c_str(), static_cast<int>(system.size()), system.c_str(),
                                                 static_cast<int>(system.size()), TRUE) == CSTR_EQUAL;
    if (shell == "bash" && inSystem) {
        return "the bash.exe found first is the WSL launcher (" + path +
               "); put Git for Windows' usr\\bin first on PATH";
    }
    std::printf("%s: %s\n", shell.c_str(), path.c_str());
    return std::nullopt;
}

// The stand-in shell beside the tests, as a program a script can start.
std::string standIn() { return sys::Narrow((test::selfDir() / L"fake_shell.exe").wstring()); }

std::string expand(std::string script) {
    const std::string marker = "{STANDIN}";
    for (std::size_t at; (at = script.find(marker)) != std::string::npos;) script.replace(at, marker.size(), standIn());
    return script;
}

struct HostRow {
    const char* name;
    std::string shell;
    std::string script;
    std::string status;
    std::string out;
    std::string err;
    std::int64_t exitCode;
};

class HostShells : public ::testing::TestWithParam<HostRow> {
protected:
    // As the agent does first at start-up: no fault dialog for it or its
    // children. GoogleTest's own error mode is cleared first, so that only
    // the agent's is seen.
    static void SetUpTestSuite() {
        ::SetErrorMode(0);
        sys::SetStartConditions();
    }
};

TEST_P(HostShells, Answers) {
    const HostRow& row = GetParam();
    if (const auto why = unusable(row.shell)) GTEST_SKIP() << *why;
    const api::RunResponse response = execute(request(row.shell, expand(row.script)));
    EXPECT_EQ(response.Status, row.status);
    EXPECT_EQ(response.Stdout, row.out);
    EXPECT_EQ(response.Stderr, row.err);
    EXPECT_EQ(response.ExitCode, row.exitCode);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HostShells,
    ::testing::Values(
        // No space or tab: unquoted, a Windows bash would split the command
        // line at the line feed and run the first line alone.
        HostRow{"BashMultiLineWithoutSpaces", "bash", "echo${IFS}first\necho${IFS}second", "success",
                "first\nsecond", "", 0},
        HostRow{"BashBackslashesInQuotedText", "bash", R"(printf '%s\n' 'C:\dir\' "a\\b")", "success",
                "C:\\dir\\\na\\b", "", 0},
        // The script ends in backslashes, doubled before the closing quote.
        HostRow{"BashScriptEndingInBackslashes", "bash", R"(echo x\\)", "success", "x\\", "", 0},
        // Nothing between the agent and the shell expands it.
        HostRow{"BashPercentPathUnexpanded", "bash", "echo %PATH%", "success", "%PATH%", "", 0},
        HostRow{"BashNonAsciiBothWays", "bash", "echo h\xC3\xA9llo \xE2\x82\xAC", "success",
                "h\xC3\xA9llo \xE2\x82\xAC", "", 0},
        HostRow{"BashExitCode", "bash", "echo out; exit 3", "error", "out", "exit status 3", 3},
        // PowerShell ends its lines with CR LF.
        HostRow{"PowerShellMultiLineWithoutSpaces", "powershell", "Write-Output('first')\nWrite-Output('second')",
                "success", "first\r\nsecond", "", 0},
        HostRow{"PowerShellBackslashesInQuotedText", "powershell", R"(Write-Output 'C:\dir\'; Write-Output "a\b")",
                "success", "C:\\dir\\\r\na\\b", "", 0},
        HostRow{"PowerShellScriptEndingInBackslashes", "powershell", R"(Write-Output 'end' #\\)", "success", "end",
                "", 0},
        HostRow{"PowerShellPercentPathUnexpanded", "powershell", "Write-Output '%PATH%'", "success", "%PATH%", "",
                0},
        // In: the code point arrived whole. Out: UTF-8 bytes written as they
        // are, whatever the console's code page.
        HostRow{"PowerShellNonAsciiIn", "powershell", "Write-Output ([int][char]'\xC3\xA9')", "success", "233", "",
                0},
        HostRow{"PowerShellNonAsciiOut", "powershell",
                "$b = [Text.Encoding]::UTF8.GetBytes('h' + [char]0xE9 + 'llo ' + [char]0x20AC); "
                "$o = [Console]::OpenStandardOutput(); $o.Write($b, 0, $b.Length); $o.Flush()",
                "success", "h\xC3\xA9llo \xE2\x82\xAC", "", 0},
        HostRow{"PowerShellStderrAndExitZero", "powershell",
                "[Console]::Error.WriteLine('careful'); Write-Output 'done'", "success", "done", "careful", 0},
        // A program of the script crashes; the shell hands its code on. A
        // fault dialog (no error mode inherited) would hold it to the deadline.
        HostRow{"PowerShellCrashCodeWithoutDialog", "powershell", "& '{STANDIN}' x crash; exit $LASTEXITCODE",
                "error", "", "exit status 0xc0000005", 3221225477}),
    [](const auto& info) { return std::string(info.param.name); });

// Where Windows PowerShell 5.1 (powershell.exe) answers otherwise than
// PowerShell 7 on Linux, whose answers the end-to-end suite checks with a
// real pwsh: exit codes keep all 32 bits; error records come in the normal
// view (message, then "At line:…" and the category lines), never coloured,
// so only a part of it is looked for; whether the last statement failed
// decides the code of a script that does not exit, as with pwsh.
struct HostErrorRow {
    const char* name;
    std::string script;
    std::string status;
    std::string out;
    std::string errHolds;  // empty: stderr is "exit status " and the code
    std::int64_t exitCode;
};

void PrintTo(const HostErrorRow& row, std::ostream* out) { *out << row.name; }

class HostPowerShell : public ::testing::TestWithParam<HostErrorRow> {};

TEST_P(HostPowerShell, Answers) {
    const HostErrorRow& row = GetParam();
    if (const auto why = unusable("powershell")) GTEST_SKIP() << *why;
    const api::RunResponse response = execute(request("powershell", row.script));
    EXPECT_EQ(response.Status, row.status);
    EXPECT_EQ(response.Stdout, row.out);
    if (row.errHolds.empty()) {
        // Decimal below 65,536, hexadecimal from there.
        char code[32];
        std::snprintf(code, sizeof code, row.exitCode < 65536 ? "%lld" : "0x%llx",
                      static_cast<long long>(row.exitCode));
        EXPECT_EQ(response.Stderr, std::string("exit status ") + code);
    } else {
        EXPECT_NE(response.Stderr.find(row.errHolds), std::string::npos) << response.Stderr;
        EXPECT_EQ(response.Stderr.find('\x1b'), std::string::npos) << "coloured: " << response.Stderr;
    }
    EXPECT_EQ(response.ExitCode, row.exitCode);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HostPowerShell,
    ::testing::Values(
        // Linux keeps the low 8 bits: 44 there.
        HostErrorRow{"ExitCodeAbove255", "exit 300", "error", "", "", 300},
        HostErrorRow{"Throw", "Write-Output 'before'; throw 'boom'", "error", "before", "boom", 1},
        HostErrorRow{"WriteErrorLast", "Write-Output 'before'; Write-Error 'bad'", "error", "before", "bad", 1},
        HostErrorRow{"WriteErrorThenSuccess", "Write-Error 'bad'; Write-Output 'after'", "success", "after", "bad",
                     0},
        // All 32 bits: -1 is 0xffffffff (255 on Linux).
        HostErrorRow{"ExitMinusOne", "exit -1", "error", "", "", 4294967295LL},
        // The normal view, not PowerShell 7's concise one: where the error
        // was raised, and its category line.
        HostErrorRow{"ThrowInTheNormalView", "throw 'boom'", "error", "", "At line:1 char:1", 1},
        HostErrorRow{"WriteErrorInTheNormalView", "Write-Error 'bad'", "error", "", "+ CategoryInfo", 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Windows PowerShell 5.1 writes its output in the console's code page (an
// OEM page such as 437 or 850 unless the host was set to UTF-8), not in
// UTF-8 as PowerShell 7 on Linux does: the run's console is this test's,
// or, where it has none, a new one in the system's OEM page.
TEST(HostPowerShellEncoding, OutputInTheConsoleCodePage) {
    if (const auto why = unusable("powershell")) GTEST_SKIP() << *why;
    UINT page = ::GetConsoleOutputCP();
    if (page == 0) page = ::GetOEMCP();
    const std::wstring text = L"h\u00e9llo";
    std::string expected(16, '\0');
    expected.resize(static_cast<std::size_t>(::WideCharToMultiByte(page, 0, text.data(), static_cast<int>(text.size()),
                                                                   expected.data(), 16, nullptr, nullptr)));
    const api::RunResponse response = execute(request("powershell", "'h' + [char]0xE9 + 'llo'"));
    EXPECT_EQ(response.Status, "success");
    EXPECT_EQ(response.Stdout, expected) << "code page " << page;
    EXPECT_EQ(response.ExitCode, 0);
}

// The one child of this process running the named program, opened to watch
// it, once it appears; null after 30 s.
HANDLE openChild(const wchar_t* program) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        PROCESSENTRY32W entry{};
        entry.dwSize = sizeof entry;
        DWORD pid = 0;
        for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
            if (entry.th32ParentProcessID == ::GetCurrentProcessId() && _wcsicmp(entry.szExeFile, program) == 0) {
                pid = entry.th32ProcessID;
            }
        }
        ::CloseHandle(snapshot);
        if (pid != 0) return ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return nullptr;
}

class HostDeadline : public ::testing::TestWithParam<std::string> {};

// At the deadline the direct child is terminated with exit code 1: ended,
// not crashed, and not left running.
TEST_P(HostDeadline, EndsTheChildWithCodeOne) {
    const std::string& shell = GetParam();
    if (const auto why = unusable(shell)) GTEST_SKIP() << *why;
    const std::string script = shell == "bash" ? "sleep 60" : "Start-Sleep 60";
    HANDLE child = nullptr;
    std::thread watch([&child, &shell] { child = openChild(sys::Wide(shell + ".exe").c_str()); });
    const api::RunResponse response = execute(request(shell, script, 5));
    watch.join();
    EXPECT_EQ(response.Status, "timeout");
    EXPECT_EQ(response.ExitCode, -1);
    ASSERT_NE(child, nullptr) << "the child was never seen";
    EXPECT_EQ(::WaitForSingleObject(child, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD code = 0;
    EXPECT_TRUE(::GetExitCodeProcess(child, &code));
    EXPECT_EQ(code, 1u);
    ::CloseHandle(child);
}

INSTANTIATE_TEST_SUITE_P(Shells, HostDeadline, ::testing::Values("bash", "powershell"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace qelva::runner
