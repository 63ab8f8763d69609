// The Windows process layer against the real system (Wine in CI): the program
// search over temporary directories, command lines as the child parses them,
// and Execute end to end with a stand-in shell. Texts of the system's own
// messages are never asserted: Wine's differ from Windows'. A few rules that
// Wine does not keep are skipped there, with the reason printed; they run on
// a Windows host.

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/runner/containment.h"
#include "internal/runner/pipe_seam_windows.h"
#include "internal/runner/process.h"
#include "internal/runner/runner.h"
#include "internal/runner/win32_rules.h"
#include "internal/sys/env.h"
#include "internal/sys/settings.h"
#include "internal/sys/wide.h"
#include "tests/runner/run_helpers.h"
#include "tests/runner/wine.h"
#include "tests/support/temp_dir.h"
#include "tests/support/windows_host.h"

namespace qelva::runner {
namespace {

// Table rows print by name: the lookup GoogleTest makes finds the printer
// only in the rows' own namespace.
using runner::PrintTo;

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr const char* kNotFound = "exec: \"bash\": executable file not found in %PATH%";
constexpr const char* kRelative = "exec: \"bash\": cannot run executable found relative to current directory";

using test::getVariable;
using test::selfDir;
using test::setVariable;
using test::underWine;
using testing::TempDir;

// Sets the search variables and the current directory for one test and puts
// back what was there before.
class SearchScope {
public:
    SearchScope() {
        for (const wchar_t* name : kNames) saved_.push_back(getVariable(name));
        cwd_ = fs::current_path();
    }
    SearchScope(const SearchScope&) = delete;
    SearchScope& operator=(const SearchScope&) = delete;
    ~SearchScope() {
        for (std::size_t i = 0; i < kNames.size(); ++i) setVariable(kNames[i], saved_[i]);
        fs::current_path(cwd_);
    }

    void path(const std::wstring& value) { setVariable(L"PATH", value); }
    void pathext(const std::optional<std::wstring>& value) { setVariable(L"PATHEXT", value); }
    void noCurrentDirectory(bool on) {
        setVariable(L"NoDefaultCurrentDirectoryInExePath", on ? std::optional<std::wstring>(L"") : std::nullopt);
    }
    void cwd(const fs::path& dir) { fs::current_path(dir); }

private:
    static constexpr std::array<const wchar_t*, 3> kNames{L"PATH", L"PATHEXT", L"NoDefaultCurrentDirectoryInExePath"};
    std::vector<std::optional<std::wstring>> saved_;
    fs::path cwd_;
};

void touch(const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::FILE* f = _wfopen(file.c_str(), L"wb");
    ASSERT_NE(f, nullptr) << file.string();
    std::fclose(f);
}

// Until the file exists; false after 30 s.
bool waitForFile(const fs::path& file) {
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (!fs::exists(file)) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Sets variables for one test and puts back what was there before.
class VariableScope {
public:
    VariableScope() = default;
    VariableScope(const VariableScope&) = delete;
    VariableScope& operator=(const VariableScope&) = delete;
    ~VariableScope() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) setVariable(it->first.c_str(), it->second);
    }

    void set(const std::wstring& name, const std::optional<std::wstring>& value) {
        saved_.emplace_back(name, getVariable(name.c_str()));
        setVariable(name.c_str(), value);
    }

private:
    std::vector<std::pair<std::wstring, std::optional<std::wstring>>> saved_;
};

// ---------------------------------------------------------------------------
// The search.

// {T} in a row stands for the temporary directory, {D} for its drive ("C:").
struct LocateRow {
    const char* name;
    std::wstring path;
    std::optional<std::wstring> pathext;
    bool noCurrentDirectory;
    // Relative to {T}; empty for {T} itself.
    std::wstring cwd;
    // Relative to {T}, or empty when the search fails with `error`.
    std::wstring found;
    const char* error;
};

std::wstring expand(std::wstring text, const fs::path& root) {
    for (std::size_t at; (at = text.find(L"{T}")) != std::wstring::npos;) text.replace(at, 3, root.wstring());
    for (std::size_t at; (at = text.find(L"{D}")) != std::wstring::npos;) text.replace(at, 3, root.wstring(), 0, 2);
    return text;
}

class LocateTable : public ::testing::TestWithParam<LocateRow> {
protected:
    void SetUp() override {
        // a: two extensions; b: .cmd only; dirent: a directory named like the
        // program; "q;d": a directory whose name holds the separator; cwd:
        // what the current directory holds; link: a second name of that same
        // file; empty: nothing.
        for (const wchar_t* file : {L"a\\bash.com", L"a\\bash.exe", L"b\\bash.cmd", L"q;d\\bash.exe",
                                    L"cwd\\bash.exe", L"a\\bash.ps1"}) {
            touch(dir_.path() / file);
        }
        fs::create_directories(dir_.path() / L"dirent" / L"bash.exe");
        fs::create_directories(dir_.path() / L"empty");
        fs::create_directories(dir_.path() / L"link");
        ASSERT_TRUE(::CreateHardLinkW((dir_.path() / L"link\\bash.exe").c_str(),
                                      (dir_.path() / L"cwd\\bash.exe").c_str(), nullptr));
        // The drive-relative rows need the temporary directory on a drive.
        ASSERT_EQ(dir_.path().wstring().substr(1, 2), L":\\");
    }

    TempDir dir_;
};

TEST_P(LocateTable, Finds) {
    const LocateRow& row = GetParam();
    SearchScope scope;
    scope.path(expand(row.path, dir_.path()));
    scope.pathext(row.pathext);
    scope.noCurrentDirectory(row.noCurrentDirectory);
    scope.cwd(dir_.path() / row.cwd);

    const Located located = locateProgram("bash");
    if (row.found.empty()) {
        ASSERT_TRUE(located.error.has_value()) << located.path;
        EXPECT_EQ(located.error->text(), row.error);
        return;
    }
    ASSERT_FALSE(located.error.has_value()) << located.error->text();
    EXPECT_EQ(located.path, (dir_.path() / row.found).wstring());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LocateTable,
    ::testing::Values(
        LocateRow{"DefaultExtensionsInOrder", L"{T}\\a", std::nullopt, true, L"", L"a\\bash.com", nullptr},
        LocateRow{"PathextOrderAndCase", L"{T}\\a", L".EXE;.COM", true, L"", L"a\\bash.exe", nullptr},
        LocateRow{"PathextDotAdded", L"{T}\\a", L"ps1", true, L"", L"a\\bash.ps1", nullptr},
        LocateRow{"PathextExtensionMissingEverywhere", L"{T}\\a", L".bat", true, L"", L"", kNotFound},
        LocateRow{"EntriesInOrder", L"{T}\\b;{T}\\a", std::nullopt, true, L"", L"b\\bash.cmd", nullptr},
        LocateRow{"DirectorySkipped", L"{T}\\dirent;{T}\\b", std::nullopt, true, L"", L"b\\bash.cmd", nullptr},
        LocateRow{"QuotedEntry", L"\"{T}\\q;d\";{T}\\b", std::nullopt, true, L"", L"q;d\\bash.exe", nullptr},
        LocateRow{"EmptyEntriesSkipped", L";;{T}\\b;", std::nullopt, true, L"", L"b\\bash.cmd", nullptr},
        LocateRow{"TrailingSeparatorInEntry", L"{T}\\b\\", std::nullopt, true, L"", L"b\\bash.cmd", nullptr},
        LocateRow{"NotFound", L"{T}\\empty", std::nullopt, true, L"", L"", kNotFound},
        LocateRow{"EmptyPath", L"", std::nullopt, true, L"cwd", L"", kNotFound},
        LocateRow{"CurrentDirectoryFirstIsRefused", L"{T}\\a", std::nullopt, false, L"cwd", L"", kRelative},
        LocateRow{"CurrentDirectorySkippedWhenAsked", L"{T}\\a", std::nullopt, true, L"cwd", L"a\\bash.com", nullptr},
        LocateRow{"CurrentDirectoryWithoutProgram", L"{T}\\b", std::nullopt, false, L"empty", L"b\\bash.cmd", nullptr},
        LocateRow{"SameFileThroughAbsoluteEntry", L"{T}\\cwd", std::nullopt, false, L"cwd", L"cwd\\bash.exe", nullptr},
        LocateRow{"OtherFileThroughAbsoluteEntry", L"{T}\\b", std::nullopt, false, L"cwd", L"", kRelative},
        LocateRow{"RelativeEntryRefused", L"b", std::nullopt, true, L"", L"", kRelative},
        LocateRow{"RelativeEntryThenSameFile", L"b;{T}\\b", std::nullopt, true, L"", L"b\\bash.cmd", nullptr},
        // The next file found is a\bash.exe through the same relative entry.
        LocateRow{"RelativeEntryThenAnotherExtension", L"a;{T}\\a", std::nullopt, true, L"", L"", kRelative},
        // Another name of the same file (a hard link) is the same file.
        LocateRow{"HardLinkThroughAbsoluteEntry", L"{T}\\link", std::nullopt, false, L"cwd", L"link\\bash.exe",
                  nullptr},
        // "C:" is the current directory of drive C:, a relative entry: its
        // candidate is C:bash.exe, found in the current directory.
        LocateRow{"DriveRelativeEntryRefused", L"{D}", std::nullopt, true, L"cwd", L"", kRelative},
        LocateRow{"DriveRelativeEntryThenSameFile", L"{D};{T}\\cwd", std::nullopt, true, L"cwd", L"cwd\\bash.exe",
                  nullptr},
        LocateRow{"DriveRelativeEntryWithoutProgram", L"{D};{T}\\b", std::nullopt, true, L"empty",
                  L"b\\bash.cmd", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Environment, LookupIgnoresCaseAndTellsEmptyFromUnset) {
    ::SetEnvironmentVariableW(L"Qelva_Test_Variable", L"\u00E9t\u00E9");
    EXPECT_EQ(sys::LookupEnv("QELVA_TEST_VARIABLE"), std::optional<std::string>("\xC3\xA9t\xC3\xA9"));
    EXPECT_EQ(sys::Getenv("qelva_test_variable"), "\xC3\xA9t\xC3\xA9");
    ::SetEnvironmentVariableW(L"Qelva_Test_Variable", L"");
    EXPECT_EQ(sys::LookupEnv("QELVA_TEST_VARIABLE"), std::optional<std::string>(""));
    ::SetEnvironmentVariableW(L"Qelva_Test_Variable", nullptr);
    EXPECT_EQ(sys::LookupEnv("QELVA_TEST_VARIABLE"), std::nullopt);
    // Longer than a first guess at the buffer.
    const std::wstring along(5000, L'x');
    ::SetEnvironmentVariableW(L"Qelva_Test_Variable", along.c_str());
    EXPECT_EQ(sys::Getenv("QELVA_TEST_VARIABLE"), std::string(5000, 'x'));
    ::SetEnvironmentVariableW(L"Qelva_Test_Variable", nullptr);
}

// ---------------------------------------------------------------------------
// Command lines as the system parses them.

std::vector<std::wstring> parsed(const std::string& commandLine) {
    const std::wstring wide = sys::Wide(commandLine);
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(wide.c_str(), &argc);
    std::vector<std::wstring> args(argv, argv + argc);
    ::LocalFree(argv);
    return args;
}

TEST(CommandLine, RandomArgumentsSurviveTheSystemParser) {
    std::mt19937 random(20261214);
    const std::vector<std::string> pieces{"a", " ", "\t", "\"", "\\", "\\\\", "\n", "\xC3\xA9", "'", "&", "$"};
    for (int round = 0; round < 2000; ++round) {
        std::string arg;
        const int length = static_cast<int>(random() % 12);
        for (int i = 0; i < length; ++i) arg += pieces[random() % pieces.size()];
        const std::vector<std::wstring> args = parsed(win32::CommandLine("bash", {"-c", arg}));
        ASSERT_EQ(args.size(), 3u) << arg;
        EXPECT_EQ(args[0], L"bash");
        EXPECT_EQ(args[1], L"-c");
        EXPECT_EQ(args[2], sys::Wide(arg)) << "argument: [" << arg << "]";
    }
}

// ---------------------------------------------------------------------------
// Execute end to end, with the stand-in shell as bash.exe and powershell.exe
// on an absolute PATH of their own.

class ShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        bin_ = dir_.path() / L"bin";
        fs::create_directories(bin_);
        for (const wchar_t* name : {L"bash.exe", L"powershell.exe"}) {
            fs::copy_file(selfDir() / L"fake_shell.exe", bin_ / name);
        }
        scope_.path(bin_.wstring());
        scope_.pathext(std::nullopt);
        scope_.noCurrentDirectory(true);
    }

    std::string bashPath() const { return sys::Narrow((bin_ / L"bash.exe").wstring()); }

    TempDir dir_;
    fs::path bin_;
    SearchScope scope_;
};

struct RunRow {
    const char* name;
    std::string shell;
    std::string script;
    std::string status;
    std::string out;
    std::string err;
    std::int64_t exitCode;
};

class RunTable : public ShellTest, public ::testing::WithParamInterface<RunRow> {};

TEST_P(RunTable, Answers) {
    const RunRow& row = GetParam();
    const api::RunResponse response = execute(request(row.shell, row.script));
    EXPECT_EQ(response.CheckID, "check-7");
    EXPECT_EQ(response.Status, row.status);
    EXPECT_EQ(response.Stdout, row.out);
    EXPECT_EQ(response.Stderr, row.err);
    EXPECT_EQ(response.ExitCode, row.exitCode);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RunTable,
    ::testing::Values(
        RunRow{"Success", "bash", "out hello", "success", "hello", "", 0},
        RunRow{"PowerShell", " PowerShell ", "out from ps", "success", "from ps", "", 0},
        RunRow{"StderrOnSuccess", "bash", "out a; err careful", "success", "a", "careful", 0},
        RunRow{"ExitThree", "bash", "out partial; exit 3", "error", "partial", "exit status 3", 3},
        RunRow{"ExitThreeWithStderr", "bash", "err why; exit 3", "error", "", "why", 3},
        RunRow{"LargestDecimalCode", "bash", "exit 65535", "error", "", "exit status 65535", 65535},
        RunRow{"SmallestHexCode", "bash", "exit 65536", "error", "", "exit status 0x10000", 65536},
        RunRow{"CrashCodeNotNegative", "bash", "exit 3221225477", "error", "", "exit status 0xc0000005",
               3221225477},
        RunRow{"LargestCode", "bash", "exit 4294967295", "error", "", "exit status 0xffffffff", 4294967295},
        // The null device itself, opened for reading: no stdin at all would
        // read as "none", a console as "console".
        RunRow{"StdinIsTheNullDevice", "bash", "stdin", "success", "stdin:null:0", "", 0},
        // UTF-8 to the command line's UTF-16 and back, a surrogate pair included.
        RunRow{"NonAsciiScript", "bash", "out h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "success",
               "h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "", 0},
        // The child's own parse of its command line: name, flag, script.
        RunRow{"ArgumentsArriveWhole", "bash", "args \"q\" a\\\\\"b\tc\\ x\\", "success",
               "bash\n-c\nargs \"q\" a\\\\\"b\tc\\ x\\", "", 0},
        RunRow{"OutputTrimmed", "bash", "out   \t ; out  mid ; out ", "success", "mid", "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ShellTest, ScriptWithNulIsRefusedBeforeStart) {
    const api::RunResponse response = execute(request("bash", std::string("out a\0b", 7)));
    EXPECT_EQ(response.Status, "error");
    EXPECT_EQ(response.Stderr, "fork/exec " + bashPath() + ": invalid argument");
    EXPECT_EQ(response.ExitCode, -1);
}

TEST_F(ShellTest, SearchFailuresAreErrors) {
    scope_.path((dir_.path() / L"nowhere").wstring());
    api::RunResponse response = execute(request("bash", "out x"));
    EXPECT_EQ(response.Status, "error");
    EXPECT_EQ(response.Stderr, kNotFound);
    EXPECT_EQ(response.ExitCode, -1);

    scope_.path(L"bin");
    scope_.cwd(dir_.path());
    response = execute(request("bash", "out x"));
    EXPECT_EQ(response.Status, "error");
    EXPECT_EQ(response.Stderr, kRelative);
    EXPECT_EQ(response.ExitCode, -1);
}

TEST_F(ShellTest, TimeoutTerminatesTheChildAndKeepsItsOutput) {
    const fs::path marker = dir_.path() / L"survived";
    const auto start = Clock::now();
    const api::RunResponse response =
        execute(request("bash", "out started; err warned; sleep 2000; touch " + sys::Narrow(marker.wstring()), 1));
    EXPECT_EQ(response.Status, "timeout");
    EXPECT_EQ(response.Stdout, "started");
    EXPECT_EQ(response.Stderr, "warned");
    EXPECT_EQ(response.ExitCode, -1);
    // Had the child run on, it would have made the marker two seconds after
    // it started; this waits well past that, however slowly it started.
    std::this_thread::sleep_until(start + std::chrono::seconds(8));
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(ShellTest, SilentTimeoutSaysSo) {
    const api::RunResponse response = execute(request("bash", "sleep 3000", 1));
    EXPECT_EQ(response.Status, "timeout");
    EXPECT_EQ(response.Stdout, "");
    EXPECT_EQ(response.Stderr, "execution timed out");
    EXPECT_EQ(response.ExitCode, -1);
}

TEST_F(ShellTest, ProcessLeftHoldingStdoutCannotOutlastTheDeadline) {
    const auto start = Clock::now();
    const api::RunResponse response = execute(request("bash", "out first; holder 4000", 1));
    const Seconds took = Clock::now() - start;
    EXPECT_EQ(response.Status, "timeout");
    EXPECT_EQ(response.Stdout, "first");
    EXPECT_EQ(response.ExitCode, -1);
    EXPECT_LT(took.count(), 3.0);
}

TEST_F(ShellTest, ChildGetsSystemRootWhenTheAgentHasNone) {
    // The rule itself is in the environment block's table, on every host.
    if (underWine()) GTEST_SKIP() << "Wine gives a child without SYSTEMROOT one of its own";
    VariableScope vars;
    vars.set(L"SYSTEMROOT", std::nullopt);
    const api::RunResponse response = execute(request("bash", "env SYSTEMROOT"));
    EXPECT_EQ(response.Status, "success");
    EXPECT_FALSE(response.Stdout.empty());
}

TEST_F(ShellTest, ChildSeesTheAgentsVariablesAsTheyAre) {
    VariableScope vars;
    // Neither name nor value is ASCII, and the value holds a surrogate pair.
    vars.set(L"QELVA_\u00C9T\u00C9", L"d\u00E9j\u00E0 \u20AC \U0001F600");
    // Two names that Unicode lower-casing takes for one and Windows keeps
    // apart: KEY, and KELVIN SIGN followed by EY.
    vars.set(L"QELVA_KEY", L"ascii");
    vars.set(L"QELVA_\u212AEY", L"kelvin");
    const api::RunResponse response =
        execute(request("bash", "env QELVA_\xC3\x89T\xC3\x89; env QELVA_KEY; env QELVA_\xE2\x84\xAA" "EY"));
    EXPECT_EQ(response.Status, "success");
    EXPECT_EQ(response.Stdout, "d\xC3\xA9j\xC3\xA0 \xE2\x82\xAC \xF0\x9F\x98\x80\nascii\nkelvin");
}

// Replaces this process's environment block for one test, restoring it after.
class BlockScope {
public:
    BlockScope() : saved_(current()) {}
    BlockScope(const BlockScope&) = delete;
    BlockScope& operator=(const BlockScope&) = delete;
    ~BlockScope() { set(saved_); }

    static std::vector<std::wstring> current() {
        std::vector<std::wstring> entries;
        wchar_t* block = ::GetEnvironmentStringsW();
        for (const wchar_t* p = block; p != nullptr && *p != L'\0'; p += entries.back().size() + 1) {
            entries.emplace_back(p);
        }
        ::FreeEnvironmentStringsW(block);
        return entries;
    }

    static bool set(const std::vector<std::wstring>& entries) {
        std::wstring block;
        for (const std::wstring& entry : entries) block += entry + L'\0';
        block += L'\0';
        return ::SetEnvironmentStringsW(block.data());
    }

private:
    std::vector<std::wstring> saved_;
};

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    while (from <= text.size()) {
        const std::size_t end = std::min(text.find('\n', from), text.size());
        lines.push_back(text.substr(from, end - from));
        from = end + 1;
    }
    return lines;
}

TEST_F(ShellTest, ChildEnvironmentIsSortedAsWindowsSortsNames) {
    BlockScope scope;
    // Out of order in the agent's own block, as a parent that passed an
    // unsorted block leaves it. Upper-cased, "_" sorts after the letters.
    std::vector<std::wstring> entries{L"QELVA__=3", L"qelva_b=2", L"QELVA_A=1"};
    for (const std::wstring& entry : BlockScope::current()) entries.push_back(entry);
    ASSERT_TRUE(BlockScope::set(entries));
    const api::RunResponse response = execute(request("bash", "names"));
    ASSERT_EQ(response.Status, "success");

    std::vector<std::wstring> names;
    for (const std::string& line : linesOf(response.Stdout)) {
        // Wine appends variables of its own to every child's environment,
        // SystemDrive and SystemRoot among them, after what it was given.
        const bool wines = line.rfind("WINE", 0) == 0 || line == "SystemDrive" || line == "SystemRoot";
        if (underWine() && wines) continue;
        names.push_back(sys::Wide(line));
    }
    for (std::size_t i = 1; i < names.size(); ++i) {
        EXPECT_EQ(::CompareStringOrdinal(names[i - 1].c_str(), -1, names[i].c_str(), -1, TRUE), CSTR_LESS_THAN)
            << sys::Narrow(names[i - 1]) << " before " << sys::Narrow(names[i]);
    }
    // Only the three set here: the environment the tests run in may hold
    // other variables of the agent's (a CI's, an operator's).
    std::vector<std::wstring> ours;
    for (const std::wstring& name : names) {
        if (name == L"QELVA__" || name == L"qelva_b" || name == L"QELVA_A") ours.push_back(name);
    }
    EXPECT_EQ(ours, (std::vector<std::wstring>{L"QELVA_A", L"qelva_b", L"QELVA__"}));
}

TEST_F(ShellTest, ChildInheritsOnlyItsStandardHandles) {
    // An inheritable pipe stands for whatever else is inheritable in the agent
    // while a child starts: another run's pipe ends mid-spawn, a connection.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    ASSERT_TRUE(::CreatePipe(&read, &write, &inherit, 0));
    const fs::path started = dir_.path() / L"started";
    const fs::path release = dir_.path() / L"release";
    const std::string script =
        "touch " + sys::Narrow(started.wstring()) + "; waitfile " + sys::Narrow(release.wstring());
    std::thread run([&script] { EXPECT_EQ(execute(request("bash", script)).Status, "success"); });
    // From here the child runs until it is released.
    const bool running = waitForFile(started);
    ::CloseHandle(write);
    // With every write end closed the pipe is broken at once; a child that
    // held a copy of the write end would keep it whole.
    DWORD available = 0;
    const BOOL whole = ::PeekNamedPipe(read, nullptr, 0, nullptr, &available, nullptr);
    const DWORD error = ::GetLastError();
    touch(release);
    run.join();
    ::CloseHandle(read);
    ASSERT_TRUE(running);
    EXPECT_FALSE(whole);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_BROKEN_PIPE));
}

// The agent's ends of the capture pipes of the one run in progress, found in
// this process's handle table: the test holds no other pipe's server end.
std::vector<HANDLE> capturePipes() {
    std::vector<HANDLE> pipes;
    for (ULONG_PTR value = 4; value < 0x10000; value += 4) {
        const auto handle = reinterpret_cast<HANDLE>(value);
        DWORD flags = 0;
        if (::GetFileType(handle) == FILE_TYPE_PIPE &&
            ::GetNamedPipeInfo(handle, &flags, nullptr, nullptr, nullptr) && (flags & PIPE_SERVER_END) != 0) {
            pipes.push_back(handle);
        }
    }
    return pipes;
}

TEST_F(ShellTest, FailedReadIsReportedNotTakenForEndOfFile) {
    const fs::path ready = dir_.path() / L"ready";
    const fs::path go = dir_.path() / L"go";
    // After the failed reads the child writes more than a pipe holds: an
    // agent that left its ends open and unread would hold it to the deadline.
    const std::string script = "out before; touch " + sys::Narrow(ready.wstring()) + "; waitfile " +
                               sys::Narrow(go.wstring()) + "; flood 1000000; exit 3";
    std::optional<api::RunResponse> response;
    std::thread run([&] { response = execute(request("bash", script, 30)); });
    const bool running = waitForFile(ready);
    // Cancelled from outside, the agent's pending reads fail with
    // ERROR_OPERATION_ABORTED: a failure, and no end of file.
    std::set<HANDLE> failed;
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (running && failed.size() < 2 && Clock::now() < until) {
        for (const HANDLE pipe : capturePipes()) {
            if (failed.count(pipe) == 0 && ::CancelIoEx(pipe, nullptr)) failed.insert(pipe);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    touch(go);
    run.join();
    ASSERT_TRUE(running);
    ASSERT_EQ(failed.size(), 2u);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->Status, "error");
    EXPECT_EQ(response->Stdout, "before");
    EXPECT_EQ(response->Stderr.rfind("read: ", 0), 0u) << response->Stderr;
    // The child's own exit code is known and kept.
    EXPECT_EQ(response->ExitCode, 3);
}

// What the test learns of the first capture pipe, by opening its child's end
// before the agent can, as any other process of the agent's account could.
struct TakenPipe {
    std::atomic<int> created{0};
    HANDLE end = INVALID_HANDLE_VALUE;
    DWORD securityError = ERROR_SUCCESS;
    PSECURITY_DESCRIPTOR security = nullptr;
    PACL acl = nullptr;
};
TakenPipe taken;

void takeFirstPipe(const wchar_t* name) {
    if (taken.created.fetch_add(1) != 0) return;
    taken.end = ::CreateFileW(name, GENERIC_WRITE | READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (taken.end == INVALID_HANDLE_VALUE) return;
    taken.securityError = ::GetSecurityInfo(taken.end, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                            &taken.acl, nullptr, &taken.security);
}

std::string sidText(PSID sid) {
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(sid, &text)) return "(no SID)";
    const std::string narrow = sys::Narrow(text);
    ::LocalFree(text);
    return narrow;
}

TEST_F(ShellTest, CapturePipesAdmitTheAgentsAccountAloneAndATakenEndIsRetried) {
    taken.created = 0;
    taken.end = INVALID_HANDLE_VALUE;
    taken.securityError = ERROR_SUCCESS;
    taken.security = nullptr;
    taken.acl = nullptr;
    seam::SetPipeCreated(takeFirstPipe);
    const api::RunResponse response = execute(request("bash", "out through; err too"));
    seam::SetPipeCreated(nullptr);
    ASSERT_NE(taken.end, INVALID_HANDLE_VALUE) << ::GetLastError();

    // The run went through on fresh names: the stdout pipe twice, then stderr.
    EXPECT_EQ(response.Status, "success");
    EXPECT_EQ(response.Stdout, "through");
    EXPECT_EQ(response.Stderr, "too");
    EXPECT_EQ(taken.created.load(), 3);

    // The pipe admits the account and SYSTEM, and nobody else.
    ASSERT_EQ(taken.securityError, static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_NE(taken.acl, nullptr);
    std::set<std::string> admitted;
    for (DWORD i = 0; i < taken.acl->AceCount; ++i) {
        void* ace = nullptr;
        ASSERT_TRUE(::GetAce(taken.acl, i, &ace));
        ASSERT_EQ(static_cast<ACE_HEADER*>(ace)->AceType, ACCESS_ALLOWED_ACE_TYPE);
        admitted.insert(sidText(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart));
    }
    HANDLE token = nullptr;
    ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
    std::vector<BYTE> user(512);
    DWORD size = 0;
    ASSERT_TRUE(::GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()), &size));
    ::CloseHandle(token);
    std::vector<BYTE> system(SECURITY_MAX_SID_SIZE);
    DWORD systemSize = SECURITY_MAX_SID_SIZE;
    ASSERT_TRUE(::CreateWellKnownSid(WinLocalSystemSid, nullptr, system.data(), &systemSize));
    EXPECT_EQ(admitted, (std::set<std::string>{sidText(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid),
                                                sidText(system.data())}));
    ::LocalFree(taken.security);
    ::CloseHandle(taken.end);
}

TEST_F(ShellTest, ChildInheritsTheAgentsErrorMode) {
    // GoogleTest sets an error mode of its own: cleared, so that only what
    // the agent does first at start-up is seen.
    ::SetErrorMode(0);
    sys::SetStartConditions();
    constexpr UINT kNoDialogs = SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX;
    EXPECT_EQ(::GetErrorMode() & kNoDialogs, kNoDialogs);
    if (underWine()) GTEST_SKIP() << "Wine does not pass the error mode on to a child";
    const api::RunResponse response = execute(request("bash", "errormode"));
    ASSERT_EQ(response.Status, "success");
    EXPECT_EQ(std::stoul(response.Stdout) & kNoDialogs, kNoDialogs) << response.Stdout;
}

TEST_F(ShellTest, CrashReportsItsCodeWithoutADialog) {
    ::SetErrorMode(0);
    sys::SetStartConditions();
    if (underWine()) GTEST_SKIP() << "Wine starts its debugger for a crashing child, which gets no error mode there";
    // A fault dialog would hold the child until the deadline: a timeout.
    const api::RunResponse response = execute(request("bash", "crash", 120));
    EXPECT_EQ(response.Status, "error");
    EXPECT_EQ(response.Stderr, "exit status 0xc0000005");
    EXPECT_EQ(response.ExitCode, 3221225477);
}

TEST_F(ShellTest, ProgramUnderANameUtf8CannotCarryIsFoundAndStarted) {
    // An unpaired surrogate: a legal NTFS name that has no UTF-8 form.
    const fs::path odd = dir_.path() / (std::wstring(L"odd\xD800") + L"dir");
    std::error_code ec;
    fs::create_directories(odd, ec);
    if (ec || !fs::is_directory(odd)) {
        GTEST_SKIP() << "this file system cannot hold a name with an unpaired surrogate (Wine's cannot)";
    }
    fs::copy_file(selfDir() / L"fake_shell.exe", odd / L"bash.exe");
    scope_.path(odd.wstring());
    const Located located = locateProgram("bash");
    ASSERT_FALSE(located.error.has_value()) << located.error->text();
    EXPECT_EQ(located.path, (odd / L"bash.exe").wstring());
    const api::RunResponse response = execute(request("bash", "out ran"));
    EXPECT_EQ(response.Status, "success");
    EXPECT_EQ(response.Stdout, "ran");
}

TEST_F(ShellTest, ShortRunIsNotHeldByALongOne) {
    // One event loop, as in the agent. Were the long run's pipe ends inherited
    // by the short run's child, the short run would wait for the long one.
    asio::io_context ioc;
    const auto start = Clock::now();
    std::optional<Seconds> shortTook;
    std::optional<Seconds> longTook;
    asio::co_spawn(ioc, Execute(request("bash", "out long; sleep 3000")), [&](std::exception_ptr, api::RunResponse r) {
        longTook = Clock::now() - start;
        EXPECT_EQ(r.Status, "success");
        EXPECT_EQ(r.Stdout, "long");
    });
    asio::co_spawn(ioc, Execute(request("bash", "out short")), [&](std::exception_ptr, api::RunResponse r) {
        shortTook = Clock::now() - start;
        EXPECT_EQ(r.Status, "success");
        EXPECT_EQ(r.Stdout, "short");
    });
    ioc.run();
    ASSERT_TRUE(shortTook && longTook);
    EXPECT_LT(shortTook->count(), 2.0);
    EXPECT_GE(longTook->count(), 3.0);
}

// Whether the process with this id still runs.
bool processRunning(DWORD pid) {
    HANDLE raw = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (raw == nullptr) return false;
    const bool running = ::WaitForSingleObject(raw, 0) == WAIT_TIMEOUT;
    ::CloseHandle(raw);
    return running;
}

// Whether every one of them has ended within ten seconds.
bool allEnd(const std::vector<DWORD>& pids) {
    const auto until = Clock::now() + std::chrono::seconds(10);
    for (;;) {
        bool any = false;
        for (const DWORD pid : pids) any = any || processRunning(pid);
        if (!any) return true;
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::vector<DWORD> pidsIn(const std::string& text) {
    std::vector<DWORD> pids;
    std::size_t from = 0;
    while (from < text.size()) {
        const std::size_t to = std::min(text.find('\n', from), text.size());
        const unsigned long pid = std::strtoul(text.substr(from, to - from).c_str(), nullptr, 10);
        if (pid != 0) pids.push_back(static_cast<DWORD>(pid));
        from = to + 1;
    }
    return pids;
}

// Ends what a test left running on purpose.
void endAll(const std::vector<DWORD>& pids) {
    for (const DWORD pid : pids) {
        if (HANDLE raw = ::OpenProcess(PROCESS_TERMINATE, FALSE, pid)) {
            ::TerminateProcess(raw, 1);
            ::CloseHandle(raw);
        }
    }
}

class KillTreeTest : public ShellTest {
protected:
    const Containment contained_{.killTree = true, .maxOutput = std::nullopt};
};

TEST_F(KillTreeTest, DeadlineEndsEverythingTheScriptStarted) {
    // One that holds none of the run's handles, one that holds its pipes.
    const api::RunResponse response = execute(request("bash", "spawn 60000; spawnholder 60000; sleep 60000", 1), contained_);
    EXPECT_EQ(response.Status, "timeout");
    EXPECT_EQ(response.Stderr, "execution timed out");
    EXPECT_EQ(response.ExitCode, -1);
    const std::vector<DWORD> left = pidsIn(response.Stdout);
    ASSERT_EQ(left.size(), 2u) << response.Stdout;
    EXPECT_TRUE(allEnd(left)) << response.Stdout;
    endAll(left);
}

TEST_F(KillTreeTest, DeadlineEndsWhatHoldsThePipesAfterTheShellEnded) {
    const api::RunResponse response = execute(request("bash", "spawnholder 60000", 1), contained_);
    EXPECT_EQ(response.Status, "timeout");
    const std::vector<DWORD> left = pidsIn(response.Stdout);
    ASSERT_EQ(left.size(), 1u) << response.Stdout;
    EXPECT_TRUE(allEnd(left));
    endAll(left);
}

TEST_F(KillTreeTest, BackgroundChildOfASuccessfulRunIsLeftAlone) {
    const api::RunResponse response = execute(request("bash", "spawn 60000", 10), contained_);
    EXPECT_EQ(response.Status, "success");
    const std::vector<DWORD> left = pidsIn(response.Stdout);
    ASSERT_EQ(left.size(), 1u) << response.Stdout;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(processRunning(left[0]));
    endAll(left);
}

// Without the setting the contract holds: only the shell is ended.
TEST_F(ShellTest, WithoutKillTreeWhatTheScriptStartedLivesOn) {
    const api::RunResponse response = execute(request("bash", "spawn 60000; sleep 60000", 1));
    EXPECT_EQ(response.Status, "timeout");
    const std::vector<DWORD> left = pidsIn(response.Stdout);
    ASSERT_EQ(left.size(), 1u) << response.Stdout;
    EXPECT_TRUE(processRunning(left[0]));
    endAll(left);
}

TEST_F(ShellTest, OutputLimitKeepsTheFirstBytesAndCountsTheRest) {
    {
        const Containment contained{.killTree = false, .maxOutput = 1000};
        // Far more than the pipe holds: the child is read to its end.
        const api::RunResponse flood = execute(request("bash", "flood 300000; err done", 20), contained);
        EXPECT_EQ(flood.Status, "success");
        EXPECT_EQ(flood.Stdout, std::string(1000, 'x'));
        EXPECT_EQ(flood.StdoutDropped, 299000u);
        EXPECT_EQ(flood.Stderr, "done");
        EXPECT_EQ(flood.StderrDropped, 0u);
    }
    {
        // "h\xC3\xA9llo\n": the limit falls inside the second character.
        const Containment contained{.killTree = false, .maxOutput = 2};
        const api::RunResponse cut = execute(request("bash", "out h\xC3\xA9llo", 20), contained);
        EXPECT_EQ(cut.Stdout, "h");
        EXPECT_EQ(cut.StdoutDropped, 6u);
    }
    const api::RunResponse unlimited = execute(request("bash", "flood 300000", 20));
    EXPECT_EQ(unlimited.Stdout.size(), 300000u);
    EXPECT_EQ(unlimited.StdoutDropped, 0u);
}

}  // namespace
}  // namespace qelva::runner
