// Runs whose set-up is slow, on Linux, through the agent's routes: the
// serving threads go on answering while the search or the creation of a
// process hangs.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "cmd/agent/handlers.h"
#include "internal/http/router.h"
#include "tests/runner/creation_gate.h"
#include "tests/support/raw_client.h"
#include "tests/support/server_thread.h"

namespace qelva::agent {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;
using runner::CreationGate;

std::string post(const std::string& id, const std::string& script) {
    const std::string body = R"({"check_id":")" + id + R"(","shell":"bash","script":")" + script +
                             R"(","timeout_seconds":30})";
    return "POST /run HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string answer(const std::string& id, const std::string& out) {
    return R"({"check_id":")" + id + R"(","status":"success","stdout":")" + out +
           R"(","stderr":"","exit_code":0})"
           "\n";
}

// The agent's routes on an in-process server whose event loop has one thread:
// a loop that did the set-up itself would be held by the first slow one.
class OneThreadAgent : public ::testing::Test {
protected:
    http::Router router_ = [] {
        http::Router r;
        registerRoutes(r);
        return r;
    }();
    testing::ServerThread server_{router_.AsHandler(), 1};
    const std::uint16_t port_ = server_.port();
};

TEST_F(OneThreadAgent, SlowSetUpsHoldNeitherHealthNorAnotherRun) {
    // More held at once than the loop has threads or the host has cores.
    constexpr int kSlow = 3;
    CreationGate gate("slow");
    std::vector<std::unique_ptr<testing::RawConnection>> slow;
    for (int i = 0; i < kSlow; ++i) {
        slow.push_back(std::make_unique<testing::RawConnection>(port_, 60s));
        ASSERT_TRUE(slow.back()->send(post("s" + std::to_string(i), "echo slow")));
    }
    ASSERT_TRUE(gate.waitHeld(kSlow));

    const auto healthStart = Clock::now();
    const auto health = testing::sendAndRead(port_, "GET /health HTTP/1.1\r\nHost: a\r\n\r\n");
    const Millis healthTook = Clock::now() - healthStart;
    const auto runStart = Clock::now();
    const auto run = testing::sendAndRead(port_, post("n", "echo normal"));
    const Millis runTook = Clock::now() - runStart;
    // Answered while the slow ones were still held, not after they gave up.
    EXPECT_FALSE(gate.expired());
    EXPECT_EQ(gate.passed(), 0u);
    ASSERT_TRUE(health);
    EXPECT_EQ(health->body, "{\"status\":\"ok\"}\n");
    ASSERT_TRUE(run);
    EXPECT_EQ(run->body, answer("n", "normal"));
    RecordProperty("health_ms", std::to_string(healthTook.count()));
    RecordProperty("run_ms", std::to_string(runTook.count()));

    gate.open();
    for (int i = 0; i < kSlow; ++i) {
        const auto reply = slow[static_cast<std::size_t>(i)]->readResponse();
        ASSERT_TRUE(reply) << i;
        EXPECT_EQ(reply->body, answer("s" + std::to_string(i), "slow"));
    }
}

}  // namespace
}  // namespace qelva::agent
