// Execute against the real bash and the real kernel: what a script sees, what
// the controller gets back, and what a run leaves behind.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/runner/process.h"
#include "internal/runner/runner.h"
#include "internal/sys/settings.h"
#include "tests/runner/run_helpers.h"
#include "tests/support/posix_process_state.h"
#include "tests/support/temp_dir.h"

namespace qelva::runner {
namespace {

using testing::openDescriptorCount;
using testing::ScopedEnv;
using testing::TempDir;

// Table rows print by name: the lookup GoogleTest makes finds the printer
// only in the rows' own namespace.
using runner::PrintTo;

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

// Where bash lives on the test host; tests that need an exact path in a
// message set PATH to this alone.
constexpr const char* kBashDir = "/usr/bin";
constexpr const char* kNotFound = "exec: \"bash\": executable file not found in $PATH";
constexpr const char* kRelative = "exec: \"bash\": cannot run executable found relative to current directory";

api::RunResponse response(std::string status, std::string out, std::string err, std::int64_t code) {
    api::RunResponse r;
    r.CheckID = "check-7";
    r.Status = std::move(status);
    r.Stdout = std::move(out);
    r.Stderr = std::move(err);
    r.ExitCode = code;
    return r;
}


class ScopedCwd {
public:
    explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path(ec_)) {
        fs::current_path(dir, ec_);
        EXPECT_FALSE(ec_) << ec_.message();
    }
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;
    ~ScopedCwd() { fs::current_path(old_, ec_); }

private:
    std::error_code ec_;
    fs::path old_;
};

void writeFile(const fs::path& path, const std::string& content, mode_t mode) {
    std::ofstream(path) << content;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// True when the process has no child at all, running or zombie.
bool noChildren() {
    errno = 0;
    return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

struct RunRow {
    const char* name;
    std::string shell;
    std::string script;
    std::int64_t timeout;
    api::RunResponse expected;
};

class ExecuteTable : public ::testing::TestWithParam<RunRow> {};

TEST_P(ExecuteTable, Answers) {
    const RunRow& row = GetParam();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(execute(request(row.shell, row.script, row.timeout)), row.expected);
    // Only against a hang: the timeout rows show by their output that the
    // deadline came on time.
    EXPECT_LT(Seconds(std::chrono::steady_clock::now() - start).count(), 15.0);
}

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

INSTANTIATE_TEST_SUITE_P(
    Rows, ExecuteTable,
    ::testing::Values(
        RunRow{"Output", "bash", "echo hello", 60, response("success", "hello", "", 0)},
        RunRow{"OutputTrimmedInnerBlanksKept", "bash", "printf '  a \\n b  \\n'", 60,
               response("success", "a \n b", "", 0)},
        RunRow{"WhiteSpaceOnlyOutput", "bash", "printf ' \\n\\t \\r\\n'", 60, response("success", "", "", 0)},
        RunRow{"StderrOnSuccess", "bash", "echo out; echo '  warn  ' >&2", 60, response("success", "out", "warn", 0)},
        RunRow{"ExitWithoutStderr", "bash", "echo some; exit 3", 60, response("error", "some", "exit status 3", 3)},
        RunRow{"ExitWithStderr", "bash", "echo failed >&2; exit 3", 60, response("error", "", "failed", 3)},
        RunRow{"ExitLargest", "bash", "exit 255", 60, response("error", "", "exit status 255", 255)},
        RunRow{"Terminated", "bash", "echo before; kill -TERM $$", 60,
               response("error", "before", "signal: terminated", -1)},
        RunRow{"Killed", "bash", "kill -KILL $$", 60, response("error", "", "signal: killed", -1)},
        RunRow{"StdinIsNullDevice", "bash", "readlink /proc/self/fd/0; cat", 60,
               response("success", "/dev/null", "", 0)},
        RunRow{"ShellInCapitals", "BASH", "echo $0", 60, response("success", "bash", "", 0)},
        RunRow{"ShellWithBlanks", " \tbash\n", "echo $0", 60, response("success", "bash", "", 0)},
        // The table row is chosen and the program looked for; this host has none.
        RunRow{"PowerShellLookedFor", " PowerShell ", "Write-Output 1", 60,
               response("error", "", "exec: \"powershell\": executable file not found in $PATH", -1)},
        RunRow{"Sh", "sh", "echo no", 60, response("error", "", "unsupported shell", -1)},
        RunRow{"Cmd", "cmd", "echo no", 60, response("error", "", "unsupported shell", -1)},
        RunRow{"Pwsh", "pwsh", "echo no", 60, response("error", "", "unsupported shell", -1)},
        RunRow{"Zsh", "zsh", "echo no", 60, response("error", "", "unsupported shell", -1)},
        // "late" would be there if the deadline came seconds after the limit.
        RunRow{"TimeoutKeepsOutput", "bash", "echo early; sleep 3; echo late; sleep 30", 1,
               response("timeout", "early", "execution timed out", -1)},
        RunRow{"TimeoutKeepsStderr", "bash", "echo early; echo ' slow ' >&2; sleep 3; echo late; sleep 30", 1,
               response("timeout", "early", "slow", -1)},
        RunRow{"LargestTimeout", "bash", "echo ok", kMax, response("success", "ok", "", 0)},
        RunRow{"FirstTimeoutPastTheClock", "bash", "echo ok", 9'223'372'037, response("success", "ok", "", 0)},
        RunRow{"LastTimeoutThatFits", "bash", "echo ok", 9'223'372'036, response("success", "ok", "", 0)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Execute, ScriptReachesBashUnchangedAsOneArgument) {
    const std::string script = "  \tprintf '%s|%s|[%s]' \"$0\" \"$#\" \"$BASH_EXECUTION_STRING\"  \n";
    EXPECT_EQ(execute(request("bash", script)), response("success", "bash|0|[" + script + "]", "", 0));
}

TEST(Execute, ScriptHoldingNulIsNotStarted) {
    TempDir dir;
    const ScopedEnv path("PATH", kBashDir);
    const std::string script = "touch " + (dir.path() / "ran").string() + std::string("\0 x", 3);
    EXPECT_EQ(execute(request("bash", script)),
              response("error", "", "fork/exec " + std::string(kBashDir) + "/bash: invalid argument", -1));
    EXPECT_FALSE(fs::exists(dir.path() / "ran"));
}

TEST(Execute, FailedStartIsReportedAndLeavesNoChild) {
    TempDir dir;
    // Executable but no program: the kernel refuses it (no #! line).
    writeFile(dir.path() / "bash", "not a program\n", 0755);
    const ScopedEnv path("PATH", dir.path().string());
    EXPECT_EQ(execute(request("bash", "echo hi")),
              response("error", "", "fork/exec " + (dir.path() / "bash").string() + ": exec format error", -1));
    EXPECT_TRUE(noChildren());
}

TEST(Execute, NotFoundOnPath) {
    const ScopedEnv path("PATH", "/nonexistent");
    EXPECT_EQ(execute(request("bash", "echo hi")), response("error", "", kNotFound, -1));
}

std::atomic<int> childEnds{0};

// Where the host can, the search is the child's: the thread that serves the
// run never waits for the file system, so a search that finds nothing has
// had a child of its own. Elsewhere the search comes first and starts none.
TEST(Execute, OnX86LinuxTheChildSearchesThePathItself) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "the search is the set-up pool's here";
#endif
    struct sigaction counting {};
    counting.sa_handler = [](int) { childEnds.fetch_add(1); };
    counting.sa_flags = SA_RESTART;
    struct sigaction old {};
    ASSERT_EQ(::sigaction(SIGCHLD, &counting, &old), 0);
    childEnds = 0;
    api::RunResponse got;
    {
        const ScopedEnv path("PATH", "/nonexistent");
        got = execute(request("bash", "echo hi"));
    }
    ::sigaction(SIGCHLD, &old, nullptr);
    EXPECT_EQ(got, response("error", "", kNotFound, -1));
    EXPECT_EQ(childEnds.load(), 1);
    EXPECT_TRUE(noChildren());
}

TEST(Execute, RefusesBashFoundRelativeToCurrentDirectory) {
    TempDir dir;
    writeFile(dir.path() / "bash", "#!/bin/sh\ntouch ran\n", 0755);
    const ScopedCwd cwd(dir.path());
    const ScopedEnv path("PATH", std::string(".:") + kBashDir);
    EXPECT_EQ(execute(request("bash", "echo hi")), response("error", "", kRelative, -1));
    EXPECT_FALSE(fs::exists(dir.path() / "ran"));
}

TEST(Execute, PassedDeadlineStartsNothingAndIsTimeoutEvenIfNotFound) {
    TempDir dir;
    const std::string script = "touch " + (dir.path() / "ran").string();
    EXPECT_EQ(execute(request("bash", script, 0)), response("timeout", "", "execution timed out", -1));
    EXPECT_EQ(execute(request("bash", script, -5)), response("timeout", "", "execution timed out", -1));
    EXPECT_FALSE(fs::exists(dir.path() / "ran"));

    const ScopedEnv path("PATH", "/nonexistent");
    EXPECT_EQ(execute(request("bash", script, 0)), response("timeout", "", "execution timed out", -1));
}

TEST(Execute, BackgroundProcessHoldingStdoutDoesNotOutlastDeadline) {
    const auto start = std::chrono::steady_clock::now();
    // The shell ends at once; what it left behind holds stdout and writes
    // "late" a while after the deadline.
    const api::RunResponse r =
        execute(request("bash", "echo before; (sleep 4; echo late; sleep 30) >&1 & echo $!", 2));
    const Seconds took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.Status, "timeout");
    EXPECT_EQ(r.Stderr, "execution timed out");
    // Not before the deadline: the pipe was held open until then.
    EXPECT_GT(took.count(), 1.5);

    ASSERT_EQ(r.Stdout.rfind("before\n", 0), 0u) << r.Stdout;
    EXPECT_EQ(r.Stdout.find("late"), std::string::npos) << r.Stdout;
    const pid_t background = std::stoi(r.Stdout.substr(7));
    // Only the direct child is ended at the deadline, never what it started.
    EXPECT_EQ(::kill(background, SIGKILL), 0);
}

TEST(Execute, DeadlineEndsAChildThatIgnoresTermination) {
    // Ignoring TERM (inherited by sleep too) must not let the script run on:
    // at the deadline the direct child is killed outright.
    const api::RunResponse r = execute(request("bash", "trap '' TERM; echo $$; sleep 3; echo late; sleep 30", 1));
    EXPECT_EQ(r.Status, "timeout");
    EXPECT_EQ(r.Stdout.find("late"), std::string::npos) << r.Stdout;
    const pid_t shell = std::stoi(r.Stdout);
    // Reaped before Execute returned: the pid names no process any more.
    errno = 0;
    EXPECT_EQ(::kill(shell, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST(Execute, ChildHoldsOnlyStandardDescriptors) {
    // Not close-on-exec, as a careless library might leave one.
    const int leaked = ::fcntl(STDERR_FILENO, F_DUPFD, 10);
    ASSERT_GE(leaked, 10);
    // ls holds 0, 1, 2 and the directory it lists.
    EXPECT_EQ(execute(request("bash", "ls /proc/self/fd")), response("success", "0\n1\n2\n3", "", 0));
    ::close(leaked);
}

TEST(Execute, ChildStartsWithDefaultSignalsEvenWhenAgentIgnoresSigpipe) {
    struct sigaction ignore {};
    struct sigaction oldAction {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &oldAction), 0);
    sigset_t usr1;
    sigset_t oldMask;
    ::sigemptyset(&usr1);
    ::sigaddset(&usr1, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &oldMask), 0);

    const api::RunResponse status = execute(request("bash", "grep -E '^Sig(Blk|Ign):' /proc/self/status | cut -f2"));
    // An ignored SIGPIPE would make yes report a broken pipe instead of ending quietly.
    const api::RunResponse pipeline = execute(request("bash", "yes | head -n 1"));

    ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    ::sigaction(SIGPIPE, &oldAction, nullptr);
    ASSERT_EQ(status.Status, "success");
    const std::size_t lineBreak = status.Stdout.find('\n');
    ASSERT_NE(lineBreak, std::string::npos);
    const unsigned long long blocked = std::stoull(status.Stdout.substr(0, lineBreak), nullptr, 16);
    const unsigned long long ignored = std::stoull(status.Stdout.substr(lineBreak + 1), nullptr, 16);
    EXPECT_EQ(blocked, 0u);
    // Not even the C library's two internal signals, between the standard
    // ones and SIGRTMIN, which its posix_spawn (used only where the kernel
    // lacks what the agent's own creation needs) leaves ignored.
    EXPECT_EQ(ignored, 0u);
    EXPECT_EQ(pipeline, response("success", "y", "", 0));
}

TEST(Execute, InheritsEnvironmentAndWorkingDirectory) {
    TempDir dir;
    const ScopedCwd cwd(dir.path());
    const ScopedEnv probe("QELVA_RUNNER_PROBE", "probe value");
    const std::string expected = "probe value|" + fs::canonical(dir.path()).string();
    EXPECT_EQ(execute(request("bash", "printf '%s|%s' \"$QELVA_RUNNER_PROBE\" \"$(pwd -P)\"")),
              response("success", expected, "", 0));
}

TEST(Execute, DrainsBothStreamsAtOnce) {
    // All of stderr comes before any stdout: a reader that waited for the end
    // of stdout first would leave the child blocked on a full stderr pipe.
    const api::RunResponse r = execute(request(
        "bash", "head -c 3000000 /dev/zero | tr '\\0' e >&2; head -c 3000000 /dev/zero | tr '\\0' o"));
    EXPECT_EQ(r.Status, "success");
    EXPECT_EQ(r.Stdout, std::string(3000000, 'o'));
    EXPECT_EQ(r.Stderr, std::string(3000000, 'e'));
}

// A mixed batch at once on a context run by two threads, each run on a strand
// as the server runs it: each run keeps its own output, and nothing outlives
// the batch.
TEST(Execute, ConcurrentRunsKeepTheirOwnOutputAndLeaveNothingBehind) {
    const ScopedEnv path("PATH", std::string(kBashDir) + ":/bin");
    asio::io_context ioc;
    // Descriptors the event loop makes on first use are not the runs' to count.
    asio::co_spawn(ioc, Execute(request("bash", "true")), asio::use_future);
    ioc.run();
    ioc.restart();
    const std::size_t descriptorsBefore = openDescriptorCount(::getpid());

    std::vector<api::RunResponse> expected;
    std::vector<std::future<api::RunResponse>> answers;
    for (int i = 0; i < 20; ++i) {
        const std::string n = std::to_string(i);
        api::RunRequest r;
        switch (i % 5) {
            case 0:
                r = request("bash", "echo out" + n + "; echo err" + n + " >&2; sleep 0.2");
                expected.push_back(response("success", "out" + n, "err" + n, 0));
                break;
            case 1:
                r = request("bash", "echo out" + n + "; exit " + n);
                expected.push_back(response("error", "out" + n, "exit status " + n, i));
                break;
            case 2:
                r = request("bash", std::string("echo a\0b", 8));
                expected.push_back(response("error", "", "fork/exec /usr/bin/bash: invalid argument", -1));
                break;
            case 3:
                r = request("zsh", "echo " + n);
                expected.push_back(response("error", "", "unsupported shell", -1));
                break;
            default:
                r = request("bash", "echo out" + n + "; sleep 30", 1);
                expected.push_back(response("timeout", "out" + n, "execution timed out", -1));
                break;
        }
        answers.push_back(asio::co_spawn(asio::make_strand(ioc), Execute(std::move(r)), asio::use_future));
    }
    std::thread second([&ioc] { ioc.run(); });
    ioc.run();
    second.join();

    for (std::size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i].get(), expected[i]) << "run " << i;
    EXPECT_EQ(openDescriptorCount(::getpid()), descriptorsBefore);
    EXPECT_TRUE(noChildren());
}

// Linux rules of the search: each PATH entry in order, an empty one meaning the
// current directory, only executable non-directories counting, and a first
// match through a relative entry refused.
struct LocateRow {
    const char* name;
    std::optional<std::string> path;  // "{}" stands for the fixture's root
    std::string found;                // "{}" likewise; empty when an error is expected
    std::string error;
};

// The table's directories, each bash in them telling its own path when it
// runs, as the current directory.
class LocateTable : public ::testing::TestWithParam<LocateRow> {
protected:
    LocateTable() {
        const std::string says = "#!/bin/sh\necho \"$0\"\n";
        fs::create_directories(dir_.path() / "exec");
        fs::create_directories(dir_.path() / "plain");
        fs::create_directories(dir_.path() / "folder" / "bash");
        writeFile(dir_.path() / "bash", says, 0755);
        writeFile(dir_.path() / "exec" / "bash", says, 0755);
        writeFile(dir_.path() / "plain" / "bash", says, 0644);
        cwd_.emplace(dir_.path());
    }

    // The row's text with the fixture's root for "{}".
    std::string expand(std::string s) const {
        for (std::size_t at; (at = s.find("{}")) != std::string::npos;) s.replace(at, 2, root_);
        return s;
    }

    std::optional<std::string> rowPath() const {
        const std::optional<std::string>& path = GetParam().path;
        return path ? std::optional<std::string>(expand(*path)) : std::nullopt;
    }

private:
    TempDir dir_;
    const std::string root_ = dir_.path().string();
    std::optional<ScopedCwd> cwd_;
};

TEST_P(LocateTable, Finds) {
    const LocateRow& row = GetParam();
    const ScopedEnv env("PATH", rowPath());

    const Located located = locateProgram("bash");
    if (row.error.empty()) {
        EXPECT_FALSE(located.error) << located.error->text();
        EXPECT_EQ(located.path, expand(row.found));
    } else {
        ASSERT_TRUE(located.error);
        EXPECT_EQ(located.error->text(), row.error);
        EXPECT_EQ(exitCode(&*located.error), -1);
    }
}

// A run makes the same search, wherever the host does it (in the child, on
// Linux), and a failed one leaves neither a child nor a descriptor behind.
TEST_P(LocateTable, RunsWhatTheSearchFinds) {
    const LocateRow& row = GetParam();
    EXPECT_EQ(execute(request("bash", "true")).Status, "success");
    const std::size_t descriptorsBefore = openDescriptorCount(::getpid());

    api::RunResponse got;
    {
        const ScopedEnv env("PATH", rowPath());
        got = execute(request("bash", "true"));
    }
    if (row.error.empty()) {
        EXPECT_EQ(got, response("success", expand(row.found), "", 0));
    } else {
        EXPECT_EQ(got, response("error", "", row.error, -1));
    }
    EXPECT_TRUE(noChildren());
    EXPECT_EQ(openDescriptorCount(::getpid()), descriptorsBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LocateTable,
    ::testing::Values(LocateRow{"Absolute", "{}/exec", "{}/exec/bash", ""},
                      LocateRow{"TrailingSlash", "{}/exec/", "{}/exec/bash", ""},
                      LocateRow{"SkipsNonExecutableAndDirectory", "{}/plain:{}/folder:{}/exec", "{}/exec/bash", ""},
                      LocateRow{"OnlyNonExecutable", "{}/plain:{}/folder", "", kNotFound},
                      LocateRow{"Missing", "/nonexistent", "", kNotFound},
                      LocateRow{"Unset", std::nullopt, "", kNotFound},
                      // No implicit search of the current directory, which holds a bash.
                      LocateRow{"Empty", "", "", kNotFound},
                      LocateRow{"AbsoluteBeforeDot", "{}/exec:.", "{}/exec/bash", ""},
                      LocateRow{"DotFirst", ".:{}/exec", "", kRelative},
                      LocateRow{"EmptyEntryIsCurrentDirectory", ":{}/exec", "", kRelative},
                      // The entry after a last colon is empty as well.
                      LocateRow{"EmptyLastEntryIsCurrentDirectory", "/nonexistent:", "", kRelative},
                      LocateRow{"RelativeEntry", "exec:{}/exec", "", kRelative},
                      LocateRow{"RelativeEntryWithoutMatch", "nothere:{}/exec", "{}/exec/bash", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Makes pidfd_open and close_range fail with ENOSYS in this process (and its
// children), as on kernels before 5.3, which have neither: the agent must
// fall back to posix_spawn to create children and to SIGCHLD to follow them.
bool withoutPidfd() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close_range, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) != 0) return false;
    return ::syscall(SYS_pidfd_open, ::getpid(), 0) == -1 && errno == ENOSYS;
}

int runsWithoutPidfd() {
    if (!withoutPidfd()) {
        std::fprintf(stderr, "cannot hide pidfd_open\n");
        return 2;
    }
    const std::pair<api::RunRequest, api::RunResponse> cases[] = {
        {request("bash", "echo hi"), response("success", "hi", "", 0)},
        {request("bash", "ls /proc/self/fd; readlink /proc/self/fd/0"),
         response("success", "0\n1\n2\n3\n/dev/null", "", 0)},
        {request("bash", "exit 3"), response("error", "", "exit status 3", 3)},
        {request("bash", "kill -TERM $$"), response("error", "", "signal: terminated", -1)},
        {request("bash", "echo partial; sleep 30", 1), response("timeout", "partial", "execution timed out", -1)},
    };
    int failures = 0;
    for (const auto& [req, expected] : cases) {
        const api::RunResponse got = execute(req);
        if (got == expected) continue;
        ++failures;
        std::fprintf(stderr, "%s: got %s / %s / %s / %lld\n", req.Script.c_str(), got.Status.c_str(),
                     got.Stdout.c_str(), got.Stderr.c_str(), static_cast<long long>(got.ExitCode));
    }
    if (!noChildren()) {
        std::fprintf(stderr, "a child was left behind\n");
        ++failures;
    }
    return failures == 0 ? 0 : 1;
}

TEST(ExecuteDeathTest, FollowsChildBySigchldWhereKernelHasNoPidfd) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(runsWithoutPidfd()), ::testing::ExitedWithCode(0), "");
}

// Ends this process the moment anything in it calls kill with SIGKILL.
bool dieOnKill() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_kill, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SIGKILL, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) == 0;
}

int failedStartSignalsNothing(const std::string& dir) {
    if (!dieOnKill()) return 2;
    const ScopedEnv path("PATH", dir);
    const api::RunResponse got = execute(request("bash", "echo hi"));
    return got == response("error", "", "fork/exec " + dir + "/bash: exec format error", -1) ? 0 : 1;
}

// A child that failed to exec has been reaped by then, and its pid may
// already name another process: nothing may signal it afterwards.
TEST(ExecuteDeathTest, FailedStartSignalsNoProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    writeFile(dir.path() / "bash", "not a program\n", 0755);
    EXPECT_EXIT(std::_Exit(failedStartSignalsNothing(dir.path().string())), ::testing::ExitedWithCode(0), "");
}

// An agent started with some of its standard descriptors closed: its own
// pipes and the null device may then take those numbers, and the child must
// still get the null device, its two pipes and nothing else as 0, 1 and 2.
std::vector<int> toClose;

// On the set-up pool (the test's hook closes them right before the creation
// there), or on the loop itself (closed once the loop holds its own).
int runsWithClosed(std::initializer_list<int> closed, bool onPool) {
    toClose = closed;
    const api::RunRequest req = request("bash", "ls /proc/self/fd; readlink /proc/self/fd/0; echo e >&2");
    api::RunResponse got;
    if (onPool) {
        // Closed right before the creation, after the event loop has taken
        // its descriptors, which would otherwise fill the gaps.
        SetCreationHookForTesting([](const Command&) {
            for (const int fd : toClose) ::close(fd);
        });
        got = execute(req);
    } else {
        asio::io_context ioc;
        // A timer makes the loop open its descriptors now.
        const asio::steady_timer opens(ioc);
        for (const int fd : toClose) ::close(fd);
        auto answer = asio::co_spawn(ioc, Execute(req), asio::use_future);
        ioc.run();
        got = answer.get();
    }
    // Standard error may be closed: the verdict goes out as the exit status.
    return got == response("success", "0\n1\n2\n3\n/dev/null", "e", 0) ? 0 : 1;
}

TEST(ExecuteDeathTest, ChildGetsItsOwnStandardDescriptorsWhenTheAgentHasNone) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const bool onPool : {true, false}) {
        EXPECT_EXIT(std::_Exit(runsWithClosed({STDIN_FILENO}, onPool)), ::testing::ExitedWithCode(0), "") << onPool;
        EXPECT_EXIT(std::_Exit(runsWithClosed({STDOUT_FILENO}, onPool)), ::testing::ExitedWithCode(0), "") << onPool;
        EXPECT_EXIT(std::_Exit(runsWithClosed({STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}, onPool)),
                    ::testing::ExitedWithCode(0), "")
            << onPool;
    }
}

// The read ends of this process's pipes: the one run in progress holds the
// only ones (descriptors 0 to 2 are the test's own).
std::vector<int> readEndsOfPipes() {
    std::vector<int> fds;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        std::error_code ec;
        const std::string target = fs::read_symlink(entry.path(), ec).string();
        if (fd <= STDERR_FILENO || target.rfind("pipe:", 0) != 0) continue;
        std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
        std::string key;
        std::string flags;
        while (info >> key >> flags && key != "flags:") {
        }
        if ((std::stoi(flags, nullptr, 8) & O_ACCMODE) == O_RDONLY) fds.push_back(fd);
    }
    return fds;
}

// Makes every read of the given descriptors fail with EIO in this process
// from now on, on all its threads; children already started are untouched.
bool failReadsOf(const std::vector<int>& fds) {
    const auto n = static_cast<unsigned char>(fds.size());
    std::vector<sock_filter> filter{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_read, 0, static_cast<unsigned char>(n + 1)),
        // The descriptor's low 32 bits (x86-64 is little-endian).
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
    };
    for (unsigned char i = 0; i < n; ++i) {
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(fds[i]),
                                  static_cast<unsigned char>(n - i), 0));
    }
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA)));
    sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) == 0;
}

// Until the file exists; false after 30 s.
bool waitForFile(const fs::path& file) {
    for (int i = 0; i < 1500 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return fs::exists(file);
}

int runWhoseReadsFail() {
    TempDir dir;
    const fs::path ready = dir.path() / "ready";
    const fs::path go = dir.path() / "go";
    // After the failed reads the child writes more than a pipe holds: had the
    // agent left its ends open and unread, it would block until the deadline.
    const std::string script = "echo before; touch " + ready.string() + "; until [ -e " + go.string() +
                               " ]; do sleep 0.05; done; head -c 1000000 /dev/zero; exit 3";
    api::RunResponse got;
    std::thread run([&] { got = execute(request("bash", script, 30)); });

    int failures = 0;
    const auto fail = [&failures](const char* why) {
        std::fprintf(stderr, "%s\n", why);
        ++failures;
    };
    std::vector<int> pipes;
    if (!waitForFile(ready)) fail("the child never got ready");
    for (int i = 0; i < 1500 && pipes.size() != 2; ++i) {
        pipes = readEndsOfPipes();
        if (pipes.size() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (pipes.size() != 2) fail("the run's two pipes were not found");
    // Once "before" has been taken from the pipe, the reads that follow fail.
    int pending = 1;
    for (int i = 0; i < 1500 && pending > 0 && !pipes.empty(); ++i) {
        if (::ioctl(pipes.front(), FIONREAD, &pending) != 0) break;
        if (pending > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!failReadsOf(pipes)) fail("cannot make reads fail");
    std::ofstream{go};
    run.join();

    const api::RunResponse expected = response("error", "before", "read: input/output error", 3);
    if (got != expected) {
        std::fprintf(stderr, "got %s / %s / %s / %lld\n", got.Status.c_str(), got.Stdout.c_str(), got.Stderr.c_str(),
                     static_cast<long long>(got.ExitCode));
        ++failures;
    }
    return failures == 0 ? 0 : 1;
}

// A read that fails for another reason than end of file is reported: the
// output is incomplete. The child's own exit code, known here, is kept.
TEST(ExecuteDeathTest, ReadFailureIsAnErrorNotEndOfFile) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(runWhoseReadsFail()), ::testing::ExitedWithCode(0), "");
}

// Once armed, holds the first stat of `path` that any thread or child of this
// process makes, as a hung network file system would, until released; every
// other stat goes on at once. Through a seccomp user notification: the
// supervisor's thread exists before the filter, so its own calls go through.
class StatHolder {
public:
    explicit StatHolder(std::string path) : path_(std::move(path)) {
        supervisor_ = std::thread([this] { supervise(); });
    }
    StatHolder(const StatHolder&) = delete;
    StatHolder& operator=(const StatHolder&) = delete;
    ~StatHolder() {
        release();
        stop_ = true;
        supervisor_.join();
        // Any stat after this fails (ENOSYS) instead of waiting for ever.
        if (listener_ >= 0) ::close(listener_);
    }

    // On the calling thread and every thread and child it starts afterwards.
    bool install() {
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_newfstatat, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
        const long fd = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program);
        if (fd < 0) return false;
        listener_ = static_cast<int>(fd);
        installed_ = true;
        return true;
    }

    // Until a stat is held; false after 30 s.
    bool waitUntilHolding() const {
        for (int i = 0; i < 1500 && !holding_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return holding_;
    }

    void arm() { armed_ = true; }
    void release() { released_ = true; }

private:
    void supervise() {
        while (!installed_ && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::optional<std::uint64_t> held;
        while (!stop_) {
            if (held && released_) {
                answer(*held);
                held.reset();
            }
            pollfd ready{listener_, POLLIN, 0};
            if (::poll(&ready, 1, 20) <= 0) continue;
            seccomp_notif request{};
            if (::ioctl(listener_, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) continue;
            // The path, read from whichever process asks (a child after its
            // exec has an address space of its own).
            char path[512] = {};
            iovec local{path, sizeof path - 1};
            iovec remote{reinterpret_cast<void*>(request.data.args[1]), sizeof path - 1};
            const ssize_t n = ::process_vm_readv(static_cast<pid_t>(request.pid), &local, 1, &remote, 1, 0);
            if (armed_ && !held && !holding_ && n > 0 && path_ == path) {
                held = request.id;
                holding_ = true;
                continue;
            }
            answer(request.id);
        }
        if (held) answer(*held);
    }

    void answer(std::uint64_t id) const {
        seccomp_notif_resp response{};
        response.id = id;
        response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        ::ioctl(listener_, SECCOMP_IOCTL_NOTIF_SEND, &response);
    }

    std::string path_;
    int listener_ = -1;
    std::atomic<bool> armed_{false};
    std::atomic<bool> installed_{false};
    std::atomic<bool> holding_{false};
    std::atomic<bool> released_{false};
    std::atomic<bool> stop_{false};
    std::thread supervisor_;
};

int heldSearchDelaysNoOtherRun() {
    TempDir dir;
    const fs::path ready = dir.path() / "ready";
    const std::string slow = (dir.path() / "slow").string();
    const ScopedEnv path("PATH", slow + ":" + kBashDir);
    StatHolder holder(slow + "/bash");
    if (!holder.install()) {
        std::fprintf(stderr, "cannot install the filter\n");
        return 2;
    }
    int failures = 0;
    const auto fail = [&failures](const char* why) {
        std::fprintf(stderr, "%s\n", why);
        ++failures;
    };
    // A's child runs, and its pipes exist, when B's child is cloned; then B's
    // child is held in its search, on the entry before bash's.
    api::RunResponse a;
    std::atomic<bool> aAnswered{false};
    std::thread runA([&] {
        a = execute(request("bash", "touch " + ready.string() + "; sleep 1; echo a", 30));
        aAnswered = true;
    });
    if (!waitForFile(ready)) fail("A's child never got ready");
    holder.arm();
    api::RunResponse b;
    std::thread runB([&] { b = execute(request("bash", "echo b", 30)); });
    if (!holder.waitUntilHolding()) fail("B's child was never held in its search");
    // A ends on its own about a second from now, unless B's held child keeps
    // A's pipes open; B is let go after 15 s either way.
    for (int i = 0; i < 750 && !aAnswered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!aAnswered) fail("A was still waiting while B's child was held in its search");
    holder.release();
    runA.join();
    runB.join();
    if (a != response("success", "a", "", 0)) fail("A's answer is wrong");
    if (b != response("success", "b", "", 0)) fail("B's answer is wrong");
    if (!noChildren()) fail("a child was left behind");
    return failures == 0 ? 0 : 1;
}

// A child created beside the serving thread searches the path itself, and a
// hung entry (a network file system, an automounter) can hold that search for
// long. Meanwhile it must hold nothing of the agent's: not another run's
// pipes, whose end of file would wait for it.
TEST(ExecuteDeathTest, ChildHeldInItsSearchDelaysNoOtherRun) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "the search is the set-up pool's here";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(heldSearchDelaysNoOtherRun()), ::testing::ExitedWithCode(0), "");
}

// The agent raises its soft descriptor limit for itself at start-up; each way
// of creating a child that can gives the script the one it was started with.
// posix_spawn cannot set a limit: there the script keeps the agent's.
struct LimitRow {
    const char* name;
    bool onPool;
    bool withoutCloseRange;
    bool restored;
};

constexpr rlim_t kStartingSoft = 1024;

// close_range fails with ENOSYS, as on kernels before 5.9: both clones are
// unavailable and posix_spawn makes the child.
bool withoutCloseRange() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close_range, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) == 0;
}

int scriptLimits(const LimitRow& row) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
    const rlim_t hard = limit.rlim_max;
    limit.rlim_cur = kStartingSoft;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
    sys::RaiseDescriptorLimit();
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur != hard) {
        std::fprintf(stderr, "the agent's own limit was not raised\n");
        return 1;
    }
    if (row.withoutCloseRange && !withoutCloseRange()) return 2;
    if (row.onPool) SetCreationHookForTesting([](const Command&) {});
    const api::RunResponse got = execute(request("bash", "ulimit -Sn; ulimit -Hn"));
    const std::string soft = std::to_string(row.restored ? kStartingSoft : hard);
    const api::RunResponse expected = response("success", soft + "\n" + std::to_string(hard), "", 0);
    if (got == expected) return 0;
    std::fprintf(stderr, "got %s / %s / %s\n", got.Status.c_str(), got.Stdout.c_str(), got.Stderr.c_str());
    return 1;
}

class ScriptLimitTable : public ::testing::TestWithParam<LimitRow> {};

TEST_P(ScriptLimitTable, ScriptGetsTheSoftLimitTheAgentWasStartedWith) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max <= kStartingSoft) GTEST_SKIP() << "the hard limit leaves nothing to raise";
#if !defined(__x86_64__)
    if (!GetParam().onPool && !GetParam().withoutCloseRange) GTEST_SKIP() << "no child beside the thread here";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(scriptLimits(GetParam())), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(
    Ways, ScriptLimitTable,
    ::testing::Values(LimitRow{"BesideTheServingThread", false, false, true},
                      LimitRow{"VforkLikeOnThePool", true, false, true},
                      LimitRow{"PosixSpawnKeepsTheAgents", true, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A child that ends after its deadline but before the deadline's timer has
// had its turn: the run has an outcome of its own, and the deadline still
// decides first. The seam holds each outcome until its deadline has passed.
TEST(Execute, OutcomeArrivingAfterTheDeadlineIsATimeout) {
    SetOutcomeHookForTesting([](const Deadline& deadline) {
        std::this_thread::sleep_until(deadline.at + std::chrono::milliseconds(20));
    });
    const api::RunResponse withErrors = execute(request("bash", "echo out; echo err >&2; exit 3", 1));
    const api::RunResponse silent = execute(request("bash", "exit 3", 1));
    SetOutcomeHookForTesting(nullptr);
    EXPECT_EQ(withErrors, response("timeout", "out", "err", -1));
    EXPECT_EQ(silent, response("timeout", "", "execution timed out", -1));
}

// Answers every call of one system call in this process (on the threads it
// starts from now on, and their children) with an error, as a kernel or a
// container's profile would, and counts the calls. Through a seccomp user
// notification, so that the calls can be counted.
class Refuser {
public:
    Refuser(long syscall, int error) : error_(error) {
        supervisor_ = std::thread([this] { supervise(); });
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(syscall), 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0) {
            listener_ = static_cast<int>(
                ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
        }
        installed_ = true;
    }
    Refuser(const Refuser&) = delete;
    Refuser& operator=(const Refuser&) = delete;
    ~Refuser() {
        stop_ = true;
        supervisor_.join();
        if (listener_ >= 0) ::close(listener_);
    }

    explicit operator bool() const { return listener_ >= 0; }
    int calls() const { return calls_; }

private:
    void supervise() {
        while (!installed_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        while (!stop_ && listener_ >= 0) {
            pollfd ready{listener_, POLLIN, 0};
            if (::poll(&ready, 1, 20) <= 0) continue;
            seccomp_notif request{};
            if (::ioctl(listener_, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) continue;
            ++calls_;
            seccomp_notif_resp response{};
            response.id = request.id;
            response.error = -error_;
            ::ioctl(listener_, SECCOMP_IOCTL_NOTIF_SEND, &response);
        }
    }

    int error_;
    int listener_ = -1;
    std::atomic<int> calls_{0};
    std::atomic<bool> installed_{false};
    std::atomic<bool> stop_{false};
    std::thread supervisor_;
};

// How each way of creating a child falls back when the host refuses a call
// it needs. glibc's posix_spawn and threads clone through clone3, which stays
// allowed; the clones here are the agent's own.
struct RefusalRow {
    const char* name;
    long syscall;
    int error;
    const char* script;
    const char* status;
    const char* out;
    const char* err;
    std::int64_t code;
    // Refused calls over three runs, or -1 where the C library's own calls
    // make the count its business.
    int calls;
};

int runsRefused(const RefusalRow& row) {
    const ScopedEnv path("PATH", kBashDir);
    const Refuser refuser(row.syscall, row.error);
    if (!refuser) {
        std::fprintf(stderr, "cannot install the filter\n");
        return 2;
    }
    int failures = 0;
    for (int i = 0; i < 3; ++i) {
        const api::RunResponse got = execute(request("bash", row.script));
        if (got == response(row.status, row.out, row.err, row.code)) continue;
        ++failures;
        std::fprintf(stderr, "run %d: got %s / %s / %s / %lld\n", i, got.Status.c_str(), got.Stdout.c_str(),
                     got.Stderr.c_str(), static_cast<long long>(got.ExitCode));
    }
    if (row.calls >= 0 && refuser.calls() != row.calls) {
        std::fprintf(stderr, "%d refused calls, not %d\n", refuser.calls(), row.calls);
        ++failures;
    }
    if (!noChildren()) {
        std::fprintf(stderr, "a child was left behind\n");
        ++failures;
    }
    return failures == 0 ? 0 : 1;
}

class RefusalTable : public ::testing::TestWithParam<RefusalRow> {};

TEST_P(RefusalTable, FallsBack) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "the counts are those of a host that creates children beside the thread";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(runsRefused(GetParam())), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RefusalTable,
    ::testing::Values(
        // The first refusal marks both clones unavailable for good: one
        // clone in three runs, each made by posix_spawn on the set-up pool.
        RefusalRow{"CloneInvalid", SYS_clone, EINVAL, "echo hi", "success", "hi", "", 0, 1},
        RefusalRow{"CloneNotPermitted", SYS_clone, EPERM, "echo hi", "success", "hi", "", 0, 1},
        // Out of processes (RLIMIT_NPROC): the beside clone gives way to the
        // set-up pool, whose clone fails too and words it with the path.
        RefusalRow{"CloneOutOfProcesses", SYS_clone, EAGAIN, "echo hi", "error", "",
                   "fork/exec /usr/bin/bash: resource temporarily unavailable", -1, 6},
        // As older container profiles refuse it: posix_spawn closes the rest
        // its own way, and the child still holds only its three.
        RefusalRow{"CloseRangeNotPermitted", SYS_close_range, EPERM, "ls /proc/self/fd; readlink /proc/self/fd/0",
                   "success", "0\n1\n2\n3\n/dev/null", "", 0, -1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qelva::runner
