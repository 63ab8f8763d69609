// POST /run against the built agent, end to end, with real bash.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "tests/e2e/agent_fixture.h"

namespace qelva::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string post(const std::string& body, const std::string& extraHeaders = "") {
    return "POST /run HTTP/1.1\r\nHost: a\r\n" + extraHeaders + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

std::string run(const std::string& id, const std::string& script, int timeout = 10) {
    std::string escaped;
    for (const char c : script) {
        if (c == '"' || c == '\\') escaped.push_back('\\');
        escaped.push_back(c);
    }
    return R"({"check_id":")" + id + R"(","shell":"bash","script":")" + escaped + R"(","timeout_seconds":)" +
           std::to_string(timeout) + "}";
}

class RunEndpoint : public Agent {
protected:
    std::optional<Response> ask(const std::string& request) { return sendAndRead(port_, request); }
};

TEST_F(RunEndpoint, RefusedRequests) {
    const struct {
        std::string body;
        std::string error;
    } cases[] = {
        {"", "invalid JSON body"},
        {"not json", "invalid JSON body"},
        {"[]", "invalid JSON body"},
        {R"({"check_id":"a","shell":"bash","script":"x","timeout_seconds":"5"})", "invalid JSON body"},
        {R"({"check_id":"a","shell":"bash","script":"x","timeout_seconds":5)", "invalid JSON body"},
        {"{}", "check_id is required"},
        {"null", "check_id is required"},
        {R"({"check_id":" ","shell":"","timeout_seconds":0})", "shell is required"},
        {R"({"check_id":"a","shell":"bash","script":" \n\t"})", "script is required"},
        {R"({"check_id":"a","shell":"bash","script":"x","timeout_seconds":-1})",
         "timeout_seconds must be greater than zero"},
    };
    for (const auto& c : cases) {
        const auto reply = ask(post(c.body));
        ASSERT_TRUE(reply) << c.body;
        EXPECT_EQ(reply->statusLine, "HTTP/1.1 400 Bad Request") << c.body;
        EXPECT_EQ(*reply->field("content-type"), "application/json");
        EXPECT_EQ(reply->body, "{\"error\":\"" + c.error + "\"}\n") << c.body;
    }
}

TEST_F(RunEndpoint, RunsAndAnswersWithTheRunResponse) {
    // The content type of the request is not looked at, and bytes after the
    // JSON value are neither read as JSON nor an error.
    const auto reply = ask(post(run("c1", "echo '<out> & \"x\"'; echo err >&2") + " trailing", "Content-Type: text/plain\r\n"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(withoutDate(reply->head), "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: *\r\nContent-Length: " +
                                            std::to_string(reply->body.size()) + "\r\n\r\n");
    EXPECT_EQ(reply->body,
              R"({"check_id":"c1","status":"success","stdout":"\u003cout\u003e \u0026 \"x\"","stderr":"err",)"
              R"("exit_code":0})"
              "\n");

    const auto failed = ask(post(run("c2", "exit 3")));
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->body,
              R"({"check_id":"c2","status":"error","stdout":"","stderr":"exit status 3","exit_code":3})"
              "\n");

    const auto unsupported = ask(post(R"({"check_id":"c3","shell":"zsh","script":"true","timeout_seconds":5})"));
    ASSERT_TRUE(unsupported);
    EXPECT_EQ(unsupported->statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(unsupported->body,
              R"({"check_id":"c3","status":"error","stdout":"","stderr":"unsupported shell","exit_code":-1})"
              "\n");
}

TEST_F(RunEndpoint, TimeoutAnswersAfterTheLimit) {
    const auto start = Clock::now();
    // "late" would be in the reply if the deadline came seconds after the limit.
    const auto reply = ask(post(run("t", "echo early; sleep 3; echo late; sleep 30", 1)));
    const auto took = Clock::now() - start;
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body,
              R"({"check_id":"t","status":"timeout","stdout":"early","stderr":"execution timed out","exit_code":-1})"
              "\n");
    EXPECT_GE(took, 900ms);
}

TEST_F(RunEndpoint, RunsAtOnceDoNotWaitForEachOther) {
    constexpr int kRuns = 50;
    std::vector<std::unique_ptr<RawConnection>> connections;
    const auto start = Clock::now();
    for (int i = 0; i < kRuns; ++i) {
        connections.push_back(std::make_unique<RawConnection>(port_, 30s));
        ASSERT_TRUE(connections.back()->send(post(run("p" + std::to_string(i), "sleep 1; echo done"))));
    }
    for (int i = 0; i < kRuns; ++i) {
        const auto reply = connections[static_cast<std::size_t>(i)]->readResponse();
        ASSERT_TRUE(reply) << i;
        EXPECT_EQ(reply->body, R"({"check_id":"p)" + std::to_string(i) +
                                   R"(","status":"success","stdout":"done","stderr":"","exit_code":0})"
                                   "\n");
    }
    // Fifty one-second scripts one after another would take fifty seconds.
    EXPECT_LT(Clock::now() - start, 15s);
}

TEST_F(RunEndpoint, AClientThatLeavesDoesNotStopItsScript) {
    const std::filesystem::path marker =
        std::filesystem::temp_directory_path() / ("qelva-left-" + std::to_string(::getpid()) + "-" + std::to_string(port_));
    std::filesystem::remove(marker);
    {
        RawConnection connection(port_);
        ASSERT_TRUE(connection.send(post(run("gone", "sleep 1; touch " + marker.string()))));
    }
    // A reply too large for the socket's buffers, to a closed connection, is
    // logged once; the small one above is not.
    std::string client;
    {
        RawConnection connection(port_);
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ASSERT_EQ(::getsockname(connection.fd(), reinterpret_cast<sockaddr*>(&address), &length), 0);
        client = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
        ASSERT_TRUE(connection.send(post(run("big", "sleep 1; head -c 8000000 /dev/zero | tr '\\0' x"))));
    }
    for (int i = 0; i < 100 && !std::filesystem::exists(marker); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(std::filesystem::exists(marker));
    std::filesystem::remove(marker);

    std::string log;
    for (int i = 0; i < 100 && log.find("encode response: ") == std::string::npos; ++i) {
        std::this_thread::sleep_for(50ms);
        log = agent_->stderrText();
    }
    std::size_t lines = 0;
    for (std::size_t at = log.find("encode response: "); at != std::string::npos;
         at = log.find("encode response: ", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 1u) << log;
    // Both ends as they were when the client came, the agent's first, an
    // IPv4 client in its own form; then the system's words.
    EXPECT_NE(log.find("encode response: write tcp 127.0.0.1:" + std::to_string(port_) + "->" + client + ": write: "),
              std::string::npos)
        << log;
}

TEST_F(RunEndpoint, NothingIsLeftBehindAfterABatch) {
    waitUntilIdle();
    const std::size_t descriptors = lastingDescriptorCount(agent_->pid());
    const std::string scripts[] = {"echo ok", "exit 7", "sleep 5", "kill -9 $$", "sleep 30 >&1 & echo bg"};
    std::vector<std::unique_ptr<RawConnection>> connections;
    for (int round = 0; round < 4; ++round) {
        for (const std::string& script : scripts) {
            connections.push_back(std::make_unique<RawConnection>(port_, 30s));
            ASSERT_TRUE(connections.back()->send(post(run("n", script, 1) ,"Connection: close\r\n")));
        }
    }
    for (auto& connection : connections) EXPECT_TRUE(connection->readResponse());
    connections.clear();
    expectSettledAt(descriptors);
}

}  // namespace
}  // namespace qelva::testing
