// The Windows process layer against the real system (Wine in CI): the program
// search over temporary directories, command lines as the child parses them,
// and Execute end to end with a stand-in shell. Texts of the system's own
// messages are never asserted: Wine's differ from Windows'.

#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/runner/process.h"
#include "internal/runner/runner.h"
#include "internal/runner/win32_rules.h"
#include "internal/sys/env.h"
#include "internal/sys/wide.h"
#include "tests/runner/run_helpers.h"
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

// A fresh directory under the temporary one, removed at the end.
class TempDir {
public:
    TempDir() {
        std::random_device device;
        path_ = fs::temp_directory_path() / ("qelva-test-" + std::to_string(::GetCurrentProcessId()) + "-" +
                                             std::to_string(device()));
        fs::create_directories(path_);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

void touch(const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::FILE* f = _wfopen(file.c_str(), L"wb");
    ASSERT_NE(f, nullptr) << file.string();
    std::fclose(f);
}

// ---------------------------------------------------------------------------
// The search.

// {T} in a row stands for the temporary directory.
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
    return text;
}

class LocateTable : public ::testing::TestWithParam<LocateRow> {
protected:
    void SetUp() override {
        // a: two extensions; b: .cmd only; dirent: a directory named like the
        // program; "q;d": a directory whose name holds the separator; cwd:
        // what the current directory holds; empty: nothing.
        for (const wchar_t* file : {L"a\\bash.com", L"a\\bash.exe", L"b\\bash.cmd", L"q;d\\bash.exe",
                                    L"cwd\\bash.exe", L"a\\bash.ps1"}) {
            touch(dir_.path() / file);
        }
        fs::create_directories(dir_.path() / L"dirent" / L"bash.exe");
        fs::create_directories(dir_.path() / L"empty");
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
    EXPECT_EQ(located.path, sys::Narrow((dir_.path() / row.found).wstring()));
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
        LocateRow{"RelativeEntryThenAnotherExtension", L"a;{T}\\a", std::nullopt, true, L"", L"", kRelative}),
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
        RunRow{"StdinIsEmpty", "bash", "stdin", "success", "stdin:0", "", 0},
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
    const Seconds took = Clock::now() - start;
    EXPECT_EQ(response.Status, "timeout");
    EXPECT_EQ(response.Stdout, "started");
    EXPECT_EQ(response.Stderr, "warned");
    EXPECT_EQ(response.ExitCode, -1);
    EXPECT_LT(took.count(), 1.9);
    // Had the child run on, it would have made the marker by now.
    std::this_thread::sleep_until(start + std::chrono::seconds(3));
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
    const std::optional<std::wstring> saved = getVariable(L"SYSTEMROOT");
    setVariable(L"SYSTEMROOT", std::nullopt);
    const api::RunResponse response = execute(request("bash", "env SYSTEMROOT"));
    setVariable(L"SYSTEMROOT", saved);
    EXPECT_EQ(response.Status, "success");
    EXPECT_FALSE(response.Stdout.empty());
}

TEST_F(ShellTest, ChildInheritsOnlyItsStandardHandles) {
    // An inheritable pipe stands for whatever else is inheritable in the agent
    // while a child starts: another run's pipe ends mid-spawn, a connection.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    ASSERT_TRUE(::CreatePipe(&read, &write, &inherit, 0));
    const auto start = Clock::now();
    std::thread run([] { EXPECT_EQ(execute(request("bash", "sleep 2500")).Status, "success"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ::CloseHandle(write);
    // End of file comes at once unless the child holds a copy of the write end.
    char byte;
    DWORD n = 0;
    EXPECT_FALSE(::ReadFile(read, &byte, 1, &n, nullptr));
    const Seconds took = Clock::now() - start;
    run.join();
    ::CloseHandle(read);
    EXPECT_LT(took.count(), 2.0);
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

}  // namespace
}  // namespace qelva::runner
