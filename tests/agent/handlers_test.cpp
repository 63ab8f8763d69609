// The agent's route table and handlers, served by the real server inside
// this process: every route once, with the replies' exact bodies.

#include "cmd/agent/handlers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/http/router.h"
#include "tests/support/raw_client.h"
#include "tests/support/server_thread.h"

namespace qelva::agent {
namespace {

using testing::Response;

class Routes : public ::testing::Test {
protected:
    std::optional<Response> ask(const std::string& request, bool head = false) {
        return testing::sendAndRead(port_, request, head);
    }
    std::optional<Response> run(const std::string& body) {
        return ask("POST /run HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                   body);
    }

    // Filled before the server's thread starts, which reads it.
    http::Router router_ = [] {
        http::Router r;
        registerRoutes(r);
        return r;
    }();
    testing::ServerThread server_{router_.AsHandler()};
    const std::uint16_t port_ = server_.port();
};

TEST_F(Routes, Health) {
    const auto get = ask("GET /health?x=1 HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nab");
    ASSERT_TRUE(get);
    EXPECT_EQ(get->statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(get->value("content-type"), "application/json");
    EXPECT_EQ(get->body, "{\"status\":\"ok\"}\n");

    const auto head = ask("HEAD /health HTTP/1.1\r\nHost: a\r\n\r\n", true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->value("content-length"), "16");
    EXPECT_EQ(head->body, "");

    const auto post = ask("POST /health HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->statusLine, "HTTP/1.1 405 Method Not Allowed");
    EXPECT_EQ(post->value("allow"), "GET, HEAD");
}

TEST_F(Routes, Run) {
    const struct {
        std::string body;
        std::string status;
        std::string reply;
    } cases[] = {
        {R"({"check_id":"ok","shell":" BASH ","script":"echo '<hi>'; echo warn >&2","timeout_seconds":10})", "200",
         R"({"check_id":"ok","status":"success","stdout":"\u003chi\u003e","stderr":"warn","exit_code":0})"},
        {R"({"check_id":"three","shell":"bash","script":"exit 3","timeout_seconds":10})", "200",
         R"({"check_id":"three","status":"error","stdout":"","stderr":"exit status 3","exit_code":3})"},
        {R"({"check_id":"z","shell":"zsh","script":"true","timeout_seconds":10})", "200",
         R"({"check_id":"z","status":"error","stdout":"","stderr":"unsupported shell","exit_code":-1})"},
        {R"({"check_id":"t","shell":"bash","script":"echo early; sleep 30","timeout_seconds":1})", "200",
         R"({"check_id":"t","status":"timeout","stdout":"early","stderr":"execution timed out","exit_code":-1})"},
        {R"({"check_id":"a","shell":"bash","script":"x","timeout_seconds":"5"})", "400",
         R"({"error":"invalid JSON body"})"},
        {"", "400", R"({"error":"invalid JSON body"})"},
        {R"({"check_id":"a","shell":"bash","script":"  "})", "400", R"({"error":"script is required"})"},
    };
    for (const auto& c : cases) {
        const auto reply = run(c.body);
        ASSERT_TRUE(reply) << c.body;
        EXPECT_EQ(reply->statusLine.substr(9, 3), c.status) << c.body;
        EXPECT_EQ(reply->value("content-type"), "application/json") << c.body;
        EXPECT_EQ(reply->body, c.reply + "\n") << c.body;
    }

    const auto get = ask("GET /run HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(get);
    EXPECT_EQ(get->statusLine, "HTTP/1.1 405 Method Not Allowed");
    EXPECT_EQ(get->value("allow"), "POST");
}

TEST_F(Routes, OutsideTheTable) {
    const auto missing = ask("GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->statusLine, "HTTP/1.1 404 Not Found");
    EXPECT_EQ(missing->body, "404 page not found\n");

    const auto unclean = ask("GET //health HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(unclean);
    EXPECT_EQ(unclean->statusLine, "HTTP/1.1 301 Moved Permanently");
    EXPECT_EQ(unclean->value("location"), "/health");
}

// Who called, as the run log names the caller: the address alone without a
// client certificate, and with one its name, quoted like any value a client
// chose, and its fingerprint.
TEST(RunLog, NamesTheCallerByAddressAndCertificate) {
    const std::string sha(64, 'a');
    const http::ClientIdentity plain{"CN=ctl-1", sha};
    const http::ClientIdentity forged{"CN=x\" client=\"CN=admin", sha};
    const http::ClientIdentity nameless{"", sha};
    struct Row {
        std::string_view peer;
        const http::ClientIdentity* client;
        std::string want;
    };
    const Row rows[] = {
        {"10.1.2.10:50412", nullptr, "peer=10.1.2.10:50412"},
        {"", nullptr, "peer=-"},
        {"10.1.2.10:50412", &plain, "peer=10.1.2.10:50412 client=\"CN=ctl-1\" client_sha256=" + sha},
        {"10.1.2.10:50412", &forged, R"(peer=10.1.2.10:50412 client="CN=x\" client=\"CN=admin" client_sha256=)" + sha},
        {"10.1.2.10:50412", &nameless, "peer=10.1.2.10:50412 client=\"\" client_sha256=" + sha},
    };
    for (const Row& row : rows) EXPECT_EQ(callerFields(row.peer, row.client), row.want);

    // The whole line: the caller's fields where the peer's were, the rest as before.
    const api::RunRequest request{.CheckID = "disk", .Shell = "bash", .Script = {}, .TimeoutSeconds = 0};
    api::RunResponse response;
    response.Status = "success";
    EXPECT_EQ(runLogLine("10.1.2.10:50412", request, response, std::chrono::milliseconds(7), &plain),
              "run peer=10.1.2.10:50412 client=\"CN=ctl-1\" client_sha256=" + sha +
                  " check_id=\"disk\" shell=\"bash\" status=success exit_code=0 duration_ms=7 stdout_bytes=0 "
                  "stderr_bytes=0");
    EXPECT_EQ(runLogLine("10.1.2.10:50412", request, response, std::chrono::milliseconds(7)),
              "run peer=10.1.2.10:50412 check_id=\"disk\" shell=\"bash\" status=success exit_code=0 duration_ms=7 "
              "stdout_bytes=0 stderr_bytes=0");
}

}  // namespace
}  // namespace qelva::agent
