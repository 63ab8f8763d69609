// The agent with its opt-in containment of runs: a malformed setting ends it
// at start-up; the output limit shows in the reply; and with the kill-tree
// setting, the agent ended by a termination signal first ends every running
// script's processes, then ends as that signal ends a process.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/agent_fixture.h"
#include "tests/support/posix_namespaces.h"
#include "tests/support/posix_process_state.h"

namespace qelva::testing {
namespace {

std::string post(const std::string& id, const std::string& script, int timeout = 10) {
    const std::string body = R"({"check_id":")" + id + R"(","shell":"bash","script":")" + script +
                             R"(","timeout_seconds":)" + std::to_string(timeout) + "}";
    return "POST /run HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}


struct BadSetting {
    const char* name;
    const char* variable;
    const char* value;
    const char* line;
};

class BadSettings : public ::testing::TestWithParam<BadSetting> {};

TEST_P(BadSettings, EndTheAgentAtStartUpWithTheirLine) {
    const BadSetting& row = GetParam();
    const ScopedEnv bad(row.variable, row.value);
    AgentProcess agent(std::to_string(freePort()));
    EXPECT_EQ(agent.waitExit(), 1);
    std::string text = agent.stderrText();
    ASSERT_FALSE(text.empty());
    ASSERT_EQ(text.back(), '\n');
    text.pop_back();
    // The one line: it never got as far as listening.
    EXPECT_TRUE(isLogLine(text, row.line)) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, BadSettings,
    ::testing::Values(
        BadSetting{"KillTree", "QELVA_AGENT_KILL_TREE", "yes",
                   R"(QELVA_AGENT_KILL_TREE: invalid value "yes": want 1, 0 or unset)"},
        BadSetting{"MaxOutput", "QELVA_AGENT_MAX_OUTPUT", "1MiB",
                   R"(QELVA_AGENT_MAX_OUTPUT: invalid value "1MiB": want a number of bytes from 1 to )"
                   R"(18446744073709551615)"}),
    [](const auto& info) { return std::string(info.param.name); });

class LimitedAgent : public Agent {
protected:
    void SetUp() override {
        const ScopedEnv limit("QELVA_AGENT_MAX_OUTPUT", "1048576");
        Agent::SetUp();
    }
};

TEST_F(LimitedAgent, RunawayOutputKeepsOneMebibyteAndSaysHowMuchWasDropped) {
    // `yes` until its deadline: a timeout, as the script decided, with the
    // first MiB of "y\n" lines, the last line feed trimmed.
    RawConnection connection(port_, std::chrono::seconds(30));
    ASSERT_TRUE(connection.send(post("y", "yes", 3)));
    const auto reply = connection.readResponse();
    ASSERT_TRUE(reply);
    std::string kept;
    for (int i = 0; i < 524288; ++i) kept += "y\\n";
    kept.resize(kept.size() - 2);
    const std::string prefix = R"({"check_id":"y","status":"timeout","stdout":")" + kept +
                               R"(","stderr":"execution timed out","exit_code":-1,"stdout_dropped":)";
    ASSERT_EQ(reply->body.compare(0, prefix.size(), prefix), 0) << reply->body.substr(0, 200);
    const std::string rest = reply->body.substr(prefix.size());
    ASSERT_TRUE(rest.size() > 2 && rest.ends_with("}\n")) << rest;
    const std::string count = rest.substr(0, rest.size() - 2);
    EXPECT_EQ(count.find_first_not_of("0123456789"), std::string::npos) << count;
    EXPECT_GT(std::stoull(count), 0u);
}

TEST_F(LimitedAgent, KnownOutputIsCountedExactly) {
    const auto reply = sendAndRead(port_, post("k", "head -c 3000000 /dev/zero | tr '\\\\0' y"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, R"({"check_id":"k","status":"success","stdout":")" + std::string(1048576, 'y') +
                               R"(","stderr":"","exit_code":0,"stdout_dropped":)" + std::to_string(3000000 - 1048576) +
                               "}\n");
}

TEST_F(LimitedAgent, NothingDroppedIsTheContractsReply) {
    const auto reply = sendAndRead(port_, post("h", "echo hi; echo careful >&2"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, R"({"check_id":"h","status":"success","stdout":"hi","stderr":"careful","exit_code":0})"
                           "\n");
}

// Whether `pid` names a process that still runs (a zombie has ended).

class TreeKillingAgent : public Agent {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qelva-tree-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        const ScopedEnv on("QELVA_AGENT_KILL_TREE", "1");
        Agent::SetUp();
    }
    void TearDown() override {
        for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
        std::filesystem::remove_all(dir_);
    }

    // The pids the scripts wrote, once `expected` of them are there.
    bool readPids(std::size_t expected) {
        for (int i = 0; i < 1000; ++i) {
            pids_.clear();
            for (int run = 0; run < 2; ++run) {
                std::ifstream file(dir_ + "/" + std::to_string(run));
                pid_t pid = 0;
                while (file >> pid) pids_.push_back(pid);
            }
            if (pids_.size() >= expected) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    std::string dir_;
    std::vector<pid_t> pids_;
};

TEST_F(TreeKillingAgent, TerminationEndsEveryRunningTreeThenTheAgent) {
    // Two runs in flight, each a shell with a background job and an orphan of
    // a double fork; each writes the three pids, then waits.
    std::vector<std::unique_ptr<RawConnection>> runs;
    for (int run = 0; run < 2; ++run) {
        const std::string file = dir_ + "/" + std::to_string(run);
        runs.push_back(std::make_unique<RawConnection>(port_));
        ASSERT_TRUE(runs.back()->send(post(
            "t", "sleep 101 & echo $! >> " + file + "; (sleep 102 & echo $! >> " + file + "); echo $$ >> " + file +
                     "; wait",
            60)));
    }
    ASSERT_TRUE(readPids(6));
    for (const pid_t pid : pids_) ASSERT_TRUE(running(pid)) << pid;

    ASSERT_EQ(::kill(agent_->pid(), SIGTERM), 0);
    // Looked at without reaping, so that the fixture still reaps it.
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(agent_->pid()), &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(info.si_code, CLD_KILLED);
    EXPECT_EQ(info.si_status, SIGTERM);

    for (int i = 0; i < 500; ++i) {
        bool any = false;
        for (const pid_t pid : pids_) any = any || running(pid);
        if (!any) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (const pid_t pid : pids_) EXPECT_FALSE(running(pid)) << pid;
}

// nohup leaves SIGHUP ignored, and an ignored disposition survives exec: the
// agent gets what this process has while it starts the agent.
class TreeKillingAgentIgnoringHangUp : public TreeKillingAgent {
protected:
    void SetUp() override {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        struct sigaction old {};
        ASSERT_EQ(::sigaction(SIGHUP, &ignore, &old), 0);
        TreeKillingAgent::SetUp();
        ::sigaction(SIGHUP, &old, nullptr);
    }
};

TEST_F(TreeKillingAgentIgnoringHangUp, ASignalIgnoredAtStartStaysIgnored) {
    ASSERT_EQ(::kill(agent_->pid(), SIGHUP), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto reply = sendAndRead(port_, post("h", "echo alive"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, R"({"check_id":"h","status":"success","stdout":"alive","stderr":"","exit_code":0})"
                           "\n");
}

// The numbers a process has in each PID namespace it is in, the host's
// first, from its status; nothing once it has gone.
std::vector<pid_t> namespacePids(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (!line.starts_with("NSpid:")) continue;
        std::istringstream fields(line.substr(6));
        std::vector<pid_t> pids;
        pid_t n = 0;
        while (fields >> n) pids.push_back(n);
        return pids;
    }
    return {};
}

// A process's group, as the host numbers it.
pid_t hostGroup(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(line.substr(close + 2));
    std::string state;
    pid_t parent = 0, group = -1;
    fields >> state >> parent >> group;
    return group;
}

// Whether SIGKILL has been sent to the process and not yet taken effect: a
// process that has it pending is as good as ended.
bool killPending(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("SigPnd:") || line.starts_with("ShdPnd:")) {
            if ((std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGKILL - 1))) != 0) return true;
        }
    }
    return false;
}

// The children of a process, as the host numbers them.
std::vector<pid_t> childrenOf(pid_t pid) {
    std::vector<pid_t> children;
    std::ifstream list("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    pid_t child = 0;
    while (list >> child) children.push_back(child);
    return children;
}

// A process started by this thread, killed and reaped at the end of the
// scope.
class Started {
public:
    explicit Started(std::vector<std::string> argv) {
        std::vector<char*> args;
        for (std::string& arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        if (::posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
    }
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;
    ~Started() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// With the kill-tree setting, a run's group is the agent's to end while the
// run lasts, and only then: once the run is done its number is free, and a
// process that takes it is none of the agent's, which the agent's end must
// leave alone. In a PID namespace of the test's own the number comes round
// at once, as it would one day on a busy host: ns_last_pid names the number
// before the next one given.
TEST(TreeKillingAgentEnd, LeavesAProcessThatTookAnEndedRunsGroupNumber) {
    const ScopedNamespaces own(CLONE_NEWPID | CLONE_NEWNET);
    if (!own.ready()) {
        if (mustRun()) FAIL() << own.reason();
        GTEST_SKIP() << "no PID namespace of the test's own: " << own.reason();
    }
    // The namespace's init, first: when it ends, everything else in it ends,
    // and nothing more can start there.
    const Started init({"/bin/sleep", "1000"});
    ASSERT_GT(init.pid(), 0);
    const ScopedEnv on("QELVA_AGENT_KILL_TREE", "1");
    // The network is the test's own: no other program holds the port.
    constexpr std::uint16_t kPort = 8080;
    AgentProcess agent(std::to_string(kPort));
    ASSERT_TRUE(agent.waitListening(kPort)) << agent.stderrText();

    // The run's shell leads its group, so the group's number is the shell's,
    // in the namespace.
    const auto reply = sendAndRead(
        kPort, post("g", "read -r pid comm state parent group rest < /proc/self/stat; [ $pid = $group ] && echo $$"));
    ASSERT_TRUE(reply);
    const std::string prefix = R"({"check_id":"g","status":"success","stdout":")";
    ASSERT_EQ(reply->body.rfind(prefix, 0), 0u) << reply->body;
    const pid_t group = std::stoi(reply->body.substr(prefix.size()));
    ASSERT_GT(group, 1) << reply->body;

    // A process of another session that the number goes to, the leader of
    // its own group: the group of the ended run's number. Tried again while
    // the run's shell still holds the number (its end is let go of once the
    // run is done, which may come a moment after the reply).
    pid_t stranger = -1;
    for (int attempt = 0; attempt < 100 && stranger < 0; ++attempt) {
        const std::string command = "echo " + std::to_string(group - 1) +
                                    " > /proc/sys/kernel/ns_last_pid && { setsid sleep 1000 </dev/null >/dev/null "
                                    "2>&1 & echo $!; }";
        FILE* shell = ::popen(command.c_str(), "r");
        ASSERT_NE(shell, nullptr);
        int got = 0;
        const bool read = std::fscanf(shell, "%d", &got) == 1;
        ASSERT_EQ(::pclose(shell), 0);
        ASSERT_TRUE(read);
        // The shell has ended: its sleep is the init's now.
        for (const pid_t child : childrenOf(init.pid())) {
            const std::vector<pid_t> numbers = namespacePids(child);
            if (numbers.empty() || numbers.back() != got) continue;
            if (got == group) {
                stranger = child;
            } else {
                ::kill(child, SIGKILL);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }
    ASSERT_GT(stranger, 0) << "no process took the number " << group;
    // The shell may have ended before its child made its session.
    for (int i = 0; i < 500 && hostGroup(stranger) != stranger; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(hostGroup(stranger), stranger) << "it does not lead its own group";

    ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
    // Looked at without reaping, so that AgentProcess still reaps it. By its
    // end it has sent whatever it sends the groups it holds.
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(agent.pid()), &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(info.si_code, CLD_KILLED);
    EXPECT_EQ(info.si_status, SIGTERM);
    EXPECT_TRUE(running(stranger) && !killPending(stranger))
        << "the agent's end killed the group " << group << " of a run it had done with";
}

}  // namespace
}  // namespace qelva::testing
