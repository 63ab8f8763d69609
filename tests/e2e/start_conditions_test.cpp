// The agent started by a parent that left odd conditions behind (SIGCHLD
// ignored, as some service wrappers leave it, and signals blocked): its runs
// still report their own exit status, and its children still start with
// default dispositions and an empty mask. And started under a scheduling
// policy: its children run under the one it was given, whatever its own
// threads use. And started with a low soft descriptor limit, which it raises
// for itself and not for its children.

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>

#include <memory>
#include <string>

#include "tests/e2e/agent_fixture.h"

namespace qelva::testing {
namespace {

std::string post(const std::string& id, const std::string& script) {
    const std::string body = R"({"check_id":")" + id + R"(","shell":"bash","script":")" + script +
                             R"(","timeout_seconds":10})";
    return "POST /run HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// An ignored disposition and a blocked mask survive exec, so the agent
// inherits what this process has while it starts the agent.
class AgentStartedWithSigchldIgnored : public Agent {
protected:
    void SetUp() override {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        struct sigaction old {};
        ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &old), 0);
        sigset_t blocked;
        sigset_t oldMask;
        ::sigemptyset(&blocked);
        ::sigaddset(&blocked, SIGUSR1);
        ::sigaddset(&blocked, SIGTERM);
        ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &oldMask), 0);
        Agent::SetUp();
        // Back before the agent can end: this process must reap it itself.
        ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
        ::sigaction(SIGCHLD, &old, nullptr);
    }
};

TEST_F(AgentStartedWithSigchldIgnored, RunsReportTheirOwnExitStatus) {
    const auto failed = sendAndRead(port_, post("e", "exit 3"));
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->body, R"({"check_id":"e","status":"error","stdout":"","stderr":"exit status 3","exit_code":3})"
                            "\n");
    const auto echoed = sendAndRead(port_, post("s", "echo hi"));
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->body, R"({"check_id":"s","status":"success","stdout":"hi","stderr":"","exit_code":0})"
                            "\n");
}

TEST_F(AgentStartedWithSigchldIgnored, ChildrenStartWithDefaultSignalsAndAnEmptyMask) {
    const auto reply = sendAndRead(port_, post("m", "grep -E '^Sig(Blk|Ign):' /proc/self/status | cut -f2"));
    ASSERT_TRUE(reply);
    const std::string prefix = R"({"check_id":"m","status":"success","stdout":")";
    ASSERT_EQ(reply->body.rfind(prefix, 0), 0u) << reply->body;
    // Two lines of 16 hexadecimal digits, joined by an escaped line feed.
    const std::string masks = reply->body.substr(prefix.size(), 16 + 2 + 16);
    const unsigned long long blocked = std::stoull(masks.substr(0, 16), nullptr, 16);
    const unsigned long long ignored = std::stoull(masks.substr(18, 16), nullptr, 16);
    EXPECT_EQ(masks.substr(16, 2), "\\n");
    EXPECT_EQ(blocked, 0u);
    EXPECT_EQ(ignored, 0u);
}

// A policy, like a signal mask, passes from a thread to the processes it
// creates, so the agent gets what this thread has while it starts the agent.
class AgentStartedUnderPolicy : public Agent, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        const int old = ::sched_getscheduler(0);
        ASSERT_EQ(old, SCHED_OTHER);
        sched_param priority{};
        ASSERT_EQ(::sched_setscheduler(0, GetParam(), &priority), 0);
        Agent::SetUp();
        ::sched_setscheduler(0, old, &priority);
    }
};

TEST_P(AgentStartedUnderPolicy, ChildrenRunUnderThePolicyTheAgentWasGiven) {
    // Several runs, so that children come from threads that have made
    // others before them as well as from new ones.
    const std::string expected = std::to_string(GetParam());
    for (int i = 0; i < 3; ++i) {
        const auto reply = sendAndRead(port_, post("p", "sed -n 's/^policy *: *//p' /proc/$$/sched"));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->body, R"({"check_id":"p","status":"success","stdout":")" + expected +
                                   R"(","stderr":"","exit_code":0})"
                                   "\n");
    }
}

// Only the policies an unprivileged process may take and leave again.
INSTANTIATE_TEST_SUITE_P(Policies, AgentStartedUnderPolicy, ::testing::Values(SCHED_OTHER, SCHED_BATCH),
                         [](const auto& info) { return info.param == SCHED_OTHER ? "Ordinary" : "Batch"; });

// The usual soft limit of a session, below the hard one: the agent raises its
// own to the hard limit and must give its children the one it was started
// with.
class AgentStartedWithLowSoftLimit : public Agent {
protected:
    void SetUp() override {
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old_), 0);
        if (old_.rlim_max <= kSoft) GTEST_SKIP() << "the hard limit leaves nothing to raise";
        rlimit low = old_;
        low.rlim_cur = kSoft;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        Agent::SetUp();
        ::setrlimit(RLIMIT_NOFILE, &old_);
    }

    static constexpr rlim_t kSoft = 1024;
    rlimit old_{};
};

TEST_F(AgentStartedWithLowSoftLimit, ScriptsGetTheSoftLimitTheAgentWasStartedWith) {
    rlimit own{};
    ASSERT_EQ(::prlimit(agent_->pid(), RLIMIT_NOFILE, nullptr, &own), 0);
    EXPECT_EQ(own.rlim_cur, old_.rlim_max);
    // Several runs, so that children come from threads that have made others
    // before them as well as from new ones.
    const std::string expected = R"({"check_id":"l","status":"success","stdout":"1024\n)" +
                                 std::to_string(old_.rlim_max) + R"(","stderr":"","exit_code":0})"
                                                                 "\n";
    for (int i = 0; i < 3; ++i) {
        const auto reply = sendAndRead(port_, post("l", "ulimit -Sn; ulimit -Hn"));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->body, expected);
    }
}

}  // namespace
}  // namespace qelva::testing
