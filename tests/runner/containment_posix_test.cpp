// The opt-in containment of runs against the real bash and kernel: with the
// kill-tree setting the deadline ends all that a script started, and with an
// output limit a run keeps that much of each stream and counts the rest.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/runner/containment.h"
#include "internal/runner/process.h"
#include "internal/runner/process_posix.h"
#include "tests/runner/run_helpers.h"
#include "tests/support/posix_process_state.h"

namespace qelva::runner {
namespace {

using testing::running;

using runner::PrintTo;

// Whether `pid` names a process that still runs (a zombie has ended).

// Whether every one of `pids` has ended within a few seconds: a killed
// process is gone at once, but its reaping by whoever inherits it may lag.
bool allEnd(const std::vector<pid_t>& pids) {
    for (int i = 0; i < 500; ++i) {
        bool any = false;
        for (const pid_t pid : pids) any = any || running(pid);
        if (!any) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::vector<pid_t> pidsIn(const std::string& text) {
    std::vector<pid_t> pids;
    std::istringstream lines(text);
    pid_t pid = 0;
    while (lines >> pid) pids.push_back(pid);
    return pids;
}

void endAll(const std::vector<pid_t>& pids) {
    for (const pid_t pid : pids) ::kill(pid, SIGKILL);
}

struct TreeRow {
    const char* name;
    // Prints the pid of each process it leaves running, one a line.
    std::string script;
};

// Each way a script leaves processes behind: still its children, orphaned by
// a subshell's end (the double fork), or holding the pipes after the shell
// itself has ended with 0.
const TreeRow kTrees[] = {
    {"BackgroundJobs", "sleep 101 & echo $!; sleep 102 & echo $!; wait"},
    {"DoubleFork", "(sleep 103 & echo $!); (sleep 104 & echo $!) & wait; sleep 30"},
    {"HeldPipesAfterTheShellEnded", "sleep 105 & echo $!; exit 0"},
};

class KillTree : public ::testing::TestWithParam<std::tuple<TreeRow, bool>> {};

TEST_P(KillTree, DeadlineEndsEverythingTheScriptStarted) {
    const auto& [row, onPool] = GetParam();
    const Containment contained{.killTree = true, .maxOutput = std::nullopt};
    // The set-up pool creates the child another way than the loop does.
    if (onPool) SetCreationHookForTesting([](const Command&) {});
    const api::RunResponse r = execute(request("bash", row.script, 1), contained);
    SetCreationHookForTesting(nullptr);
    // The reply is the contract's own timeout.
    EXPECT_EQ(r.Status, "timeout");
    EXPECT_EQ(r.Stderr, "execution timed out");
    EXPECT_EQ(r.ExitCode, -1);
    const std::vector<pid_t> left = pidsIn(r.Stdout);
    ASSERT_EQ(left.size(), row.name == std::string("HeldPipesAfterTheShellEnded") ? 1u : 2u) << r.Stdout;
    EXPECT_TRUE(allEnd(left)) << r.Stdout;
    endAll(left);
}

// Without the setting the contract holds: only the shell is ended, and what
// it started lives on (ended here by the test, which knows it by pid).
TEST_P(KillTree, WithoutTheSettingTheTreeIsLeftAsTheContractSays) {
    const auto& [row, onPool] = GetParam();
    if (onPool) SetCreationHookForTesting([](const Command&) {});
    const api::RunResponse r = execute(request("bash", row.script, 1));
    SetCreationHookForTesting(nullptr);
    EXPECT_EQ(r.Status, "timeout");
    const std::vector<pid_t> left = pidsIn(r.Stdout);
    ASSERT_FALSE(left.empty()) << r.Stdout;
    for (const pid_t pid : left) EXPECT_TRUE(running(pid)) << pid;
    endAll(left);
}

INSTANTIATE_TEST_SUITE_P(Trees, KillTree, ::testing::Combine(::testing::ValuesIn(kTrees), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "OnThePool" : "OnTheLoop");
                         });

TEST(KillTree, BackgroundChildOfASuccessfulRunIsLeftAlone) {
    const Containment contained{.killTree = true, .maxOutput = std::nullopt};
    // Lets go of the pipes, so the run ends with the shell, before its deadline.
    const api::RunResponse r = execute(request("bash", "sleep 106 >/dev/null 2>&1 & echo $!", 10), contained);
    EXPECT_EQ(r.Status, "success");
    const std::vector<pid_t> left = pidsIn(r.Stdout);
    ASSERT_EQ(left.size(), 1u) << r.Stdout;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(running(left[0]));
    endAll(left);
}

TEST(KillTree, TheScriptLeadsAProcessGroupOfItsOwn) {
    // The shell's pid, then its process group (the fifth field of its stat;
    // the name in the second holds no space).
    const std::string script = "echo $$; cut -d' ' -f5 /proc/$$/stat";
    {
        const Containment contained{.killTree = true, .maxOutput = std::nullopt};
        const api::RunResponse r = execute(request("bash", script, 10), contained);
        ASSERT_EQ(r.Status, "success") << r.Stderr;
        const std::vector<pid_t> ids = pidsIn(r.Stdout);
        ASSERT_EQ(ids.size(), 2u) << r.Stdout;
        EXPECT_EQ(ids[0], ids[1]);
    }
    // The contract's child stays in the agent's group.
    const api::RunResponse r = execute(request("bash", script, 10));
    const std::vector<pid_t> ids = pidsIn(r.Stdout);
    ASSERT_EQ(ids.size(), 2u) << r.Stdout;
    EXPECT_EQ(ids[1], ::getpgrp());
}

// The state letter of `pid` and its parent, or a blank state when there is
// no such process.
struct ProcState {
    char state = ' ';
    pid_t parent = 0;
};

ProcState procState(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    ProcState s;
    if (!std::getline(stat, line)) return s;
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) return s;
    std::istringstream rest(line.substr(close + 2));
    rest >> s.state >> s.parent;
    return s;
}

enum class Creation { Loop, Pool, PosixSpawn };

class KillTreeLeader : public ::testing::TestWithParam<Creation> {};

// The shell ends at once, but a process in a session of its own holds the
// pipes, so the run lasts to its deadline. Were the shell reaped when it
// ended, its pid, the number of the group the deadline kills, could lead
// another run's group by then. It stays this run's zombie until the run has
// answered, and is released after.
TEST_P(KillTreeLeader, AnEndedLeaderKeepsItsNumberUntilTheRunIsDone) {
    const Containment contained{.killTree = true, .maxOutput = std::nullopt};
    if (GetParam() == Creation::Pool) SetCreationHookForTesting([](const Command&) {});
    if (GetParam() == Creation::PosixSpawn) posix::cloneUnavailable.store(true);
    char name[] = "/tmp/qelva-leader-XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ::close(fd);
    const std::string file = name;

    std::atomic<bool> answered{false};
    api::RunResponse r;
    std::thread run([&] {
        r = execute(request("bash", "echo $$ >" + file + "; setsid sleep 31 & echo $!; exit 0", 2), contained);
        answered = true;
    });
    pid_t shell = 0;
    for (int i = 0; i < 500 && shell == 0; ++i) {
        std::ifstream in(file);
        in >> shell;
        if (shell == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Until the shell has ended.
    ProcState seen;
    for (int i = 0; i < 300; ++i) {
        seen = procState(shell);
        if (seen.state != 'S' && seen.state != 'R' && seen.state != 'D') break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const bool before = !answered;
    run.join();
    SetCreationHookForTesting(nullptr);
    posix::cloneUnavailable.store(false);
    std::remove(file.c_str());
    const std::vector<pid_t> left = pidsIn(r.Stdout);
    endAll(left);

    ASSERT_GT(shell, 0);
    ASSERT_TRUE(before) << "the run answered before the shell was seen to end";
    EXPECT_EQ(seen.state, 'Z');
    EXPECT_EQ(seen.parent, ::getpid());
    EXPECT_EQ(r.Status, "timeout");
    EXPECT_EQ(left.size(), 1u) << r.Stdout;
    // Released once the run is done: no zombie of the agent's is left.
    const ProcState after = procState(shell);
    EXPECT_FALSE(after.state == 'Z' && after.parent == ::getpid());
}

INSTANTIATE_TEST_SUITE_P(Creations, KillTreeLeader,
                         ::testing::Values(Creation::Loop, Creation::Pool, Creation::PosixSpawn),
                         [](const auto& info) {
                             switch (info.param) {
                                 case Creation::Loop:
                                     return std::string("OnTheLoop");
                                 case Creation::Pool:
                                     return std::string("OnThePool");
                                 default:
                                     return std::string("ByPosixSpawn");
                             }
                         });

struct EndRow {
    const char* name;
    std::string script;
    std::string status;
    std::string err;
    std::int64_t code;
};

// A group leader's end is read without reaping it, and must read as the
// contract's every way a shell ends.
const EndRow kEnds[] = {
    {"Success", "exit 0", "success", "", 0},
    {"Exit", "exit 3", "error", "exit status 3", 3},
    {"ExitLargest", "exit 255", "error", "exit status 255", 255},
    {"Terminated", "kill -TERM $$", "error", "signal: terminated", -1},
    {"Killed", "kill -KILL $$", "error", "signal: killed", -1},
};

class KillTreeEnd : public ::testing::TestWithParam<EndRow> {};

TEST_P(KillTreeEnd, TheShellsEndReadsAsWithoutTheSetting) {
    const EndRow& row = GetParam();
    const Containment contained{.killTree = true, .maxOutput = std::nullopt};
    const api::RunResponse r = execute(request("bash", row.script, 10), contained);
    EXPECT_EQ(r.Status, row.status);
    EXPECT_EQ(r.Stderr, row.err);
    EXPECT_EQ(r.ExitCode, row.code);
}

INSTANTIATE_TEST_SUITE_P(Rows, KillTreeEnd, ::testing::ValuesIn(kEnds),
                         [](const auto& info) { return std::string(info.param.name); });

struct LimitRow {
    const char* name;
    std::size_t limit;
    std::string script;
    std::int64_t timeout;
    api::RunResponse expected;
};

api::RunResponse answer(std::string status, std::string out, std::string err, std::int64_t code,
                        std::uint64_t outDropped, std::uint64_t errDropped) {
    api::RunResponse r;
    r.CheckID = "check-7";
    r.Status = std::move(status);
    r.Stdout = std::move(out);
    r.Stderr = std::move(err);
    r.ExitCode = code;
    r.StdoutDropped = outDropped;
    r.StderrDropped = errDropped;
    return r;
}

const LimitRow kLimits[] = {
    {"NothingToDrop", 8, "printf abcdefgh; printf 12345678 >&2", 10,
     answer("success", "abcdefgh", "12345678", 0, 0, 0)},
    {"EachStreamKeepsItsOwnLimit", 4, "printf abcdefgh; printf 123456 >&2", 10,
     answer("success", "abcd", "1234", 0, 4, 2)},
    // é is C3 A9: the limit falls between its two bytes.
    {"CutBackToAWholeSequence", 2, "printf 'a\\xc3\\xa9b'", 10, answer("success", "a", "", 0, 3, 0)},
    // U+1F600, four bytes, three of them within the limit.
    {"CutBackFromAFourByteSequence", 5, "printf 'ab\\xf0\\x9f\\x98\\x80c'", 10,
     answer("success", "ab", "", 0, 5, 0)},
    // A byte that starts no sequence is the script's, not the limit's cut.
    {"InvalidByteIsKeptAsWritten", 2, "printf 'a\\xffb'", 10, answer("success", "a\xff", "", 0, 1, 0)},
    // Trimming applies to what was kept.
    {"TrimmedAfterTheCut", 6, "printf '  ab  cdef'", 10, answer("success", "ab", "", 0, 4, 0)},
    {"StatusAndCodeAreTheScripts", 2, "printf abcdef; exit 3", 10, answer("error", "ab", "exit status 3", 3, 4, 0)},
    // Nothing is left once the cut is back to a whole sequence: the agent's
    // own text stands in for the empty stream, the dropped bytes counted.
    {"NothingKeptLeavesTheAgentsText", 1, "printf '\\xc3\\xa9' >&2; exit 3", 10,
     answer("error", "", "exit status 3", 3, 0, 2)},
    // Far more than a pipe holds, so the child would block were the rest not read.
    {"ReadToTheEndSoTheChildNeverBlocks", 1000, "head -c 3000000 /dev/zero | tr '\\0' y; echo done >&2", 20,
     answer("success", std::string(1000, 'y'), "done", 0, 3000000 - 1000, 0)},
};

class OutputLimit : public ::testing::TestWithParam<LimitRow> {};

TEST_P(OutputLimit, KeepsTheFirstBytesAndCountsTheRest) {
    const LimitRow& row = GetParam();
    const Containment contained{.killTree = false, .maxOutput = row.limit};
    EXPECT_EQ(execute(request("bash", row.script, row.timeout), contained), row.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, OutputLimit, ::testing::ValuesIn(kLimits),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OutputLimit, WithoutTheSettingEverythingIsKept) {
    const api::RunResponse r = execute(request("bash", "head -c 300000 /dev/zero | tr '\\0' y", 20));
    EXPECT_EQ(r.Stdout, std::string(300000, 'y'));
    EXPECT_EQ(r.StdoutDropped, 0u);
}

TEST(OutputLimit, AtTheDeadlineTheRunIsATimeoutWithWhatWasKept) {
    const Containment contained{.killTree = false, .maxOutput = 1000};
    const api::RunResponse r = execute(request("bash", "yes", 1), contained);
    EXPECT_EQ(r.Status, "timeout");
    EXPECT_EQ(r.Stderr, "execution timed out");
    EXPECT_EQ(r.ExitCode, -1);
    std::string kept;
    for (int i = 0; i < 500; ++i) kept += "y\n";
    // The last line feed is trimmed away.
    kept.pop_back();
    EXPECT_EQ(r.Stdout, kept);
    EXPECT_GT(r.StdoutDropped, 0u);
}

// Two runs in flight at once, one with an output limit and one without:
// each keeps what its own containment says. Neither can end before the
// other has started: the first waits on a FIFO that only the second writes.
// Created on the set-up pool, the second run starts while the first one
// still waits for its creation.
class TwoRuns : public ::testing::TestWithParam<bool> {};

TEST_P(TwoRuns, InFlightTogetherEachObeysItsOwnContainment) {
    char dir[] = "/tmp/qelva-two-runs-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string fifo = std::string(dir) + "/meet";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    if (GetParam()) SetCreationHookForTesting([](const Command&) {});

    boost::asio::io_context ioc;
    auto limited = boost::asio::co_spawn(
        ioc, Execute(request("bash", "printf abcdefgh; read go <" + fifo + "; printf 123456 >&2", 30),
                     Containment{.killTree = false, .maxOutput = 4}),
        boost::asio::use_future);
    auto unlimited = boost::asio::co_spawn(
        ioc, Execute(request("bash", "printf abcdefgh; echo go >" + fifo + "; printf 123456 >&2", 30)),
        boost::asio::use_future);
    ioc.run();
    SetCreationHookForTesting(nullptr);
    std::remove(fifo.c_str());
    ::rmdir(dir);

    EXPECT_EQ(limited.get(), answer("success", "abcd", "1234", 0, 4, 2));
    EXPECT_EQ(unlimited.get(), answer("success", "abcdefgh", "123456", 0, 0, 0));
}

INSTANTIATE_TEST_SUITE_P(Creations, TwoRuns, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "OnThePool" : "OnTheLoop"); });

}  // namespace
}  // namespace qelva::runner
