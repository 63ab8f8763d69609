// The built agent, started as its own process, spoken to over loopback with
// raw bytes.

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include <sstream>
#include <string>

#include "tests/e2e/agent_fixture.h"
#include "tests/support/posix_namespaces.h"

namespace qelva::testing {
namespace {

using namespace std::chrono_literals;

TEST(AgentStartup, LogsTheAddressAndListensOnEveryInterface) {
    const std::uint16_t port = freePort();
    AgentProcess agent(std::to_string(port));
    ASSERT_TRUE(agent.waitListening(port));
    const std::string log = agent.stderrText();
    EXPECT_TRUE(isLogLine(log, "agent listening on :" + std::to_string(port) + "\n")) << log;

    // The same socket takes IPv6 clients.
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    sa.sin6_port = htons(port);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ::close(fd);
}

TEST(AgentStartup, DefaultsToPort8080WhenUnsetOrEmpty) {
    // In a network of its own, where no other program can hold 8080; where
    // the host allows none, on the host's, where one may.
    const ScopedNamespaces own(CLONE_NEWNET);
    if (!own.ready() && mustRun()) FAIL() << own.reason();
    for (const std::optional<std::string>& setting : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        AgentProcess agent(setting);
        // The start-up line is written either way, before the socket opens.
        bool listening = false;
        for (int i = 0; i < 100 && !listening; ++i) {
            std::this_thread::sleep_for(30ms);
            listening = listensOn(agent.pid(), 8080);
        }
        const std::string log = agent.stderrText();
        EXPECT_NE(log.find(" agent listening on :8080\n"), std::string::npos) << log;
        if (!own.ready() && !listening &&
            log.find("listen tcp :8080: bind: address already in use") != std::string::npos) {
            // Another program holds 8080 on this shared machine.
            GTEST_SKIP() << "port 8080 is taken by another process, and no network of the test's own: "
                         << own.reason();
        }
        EXPECT_TRUE(listening) << "the agent itself does not listen on every interface at 8080: " << log;
        if (own.ready()) {
            // And it answers there.
            const auto reply = sendAndRead(8080, "GET /health HTTP/1.1\r\nHost: a\r\n\r\n");
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->body, "{\"status\":\"ok\"}\n");
        }
    }
}

TEST(AgentStartup, ListenFailuresEndTheProcessWithTheirText) {
    const std::uint16_t taken = freePort();
    AgentProcess holder(std::to_string(taken));
    ASSERT_TRUE(holder.waitListening(taken));

    const struct {
        std::string port;
        std::string fatal;
    } cases[] = {
        {std::to_string(taken), "listen tcp :" + std::to_string(taken) + ": bind: address already in use"},
        // The address as it was given, not the number it stands for.
        {"+00" + std::to_string(taken), "listen tcp :+00" + std::to_string(taken) + ": bind: address already in use"},
        {"99999", "listen tcp: address 99999: invalid port"},
        {"-1", "listen tcp: address -1: invalid port"},
        {" 8080", "listen tcp: lookup tcp/ 8080: unknown port"},
        {"localhost:1", "listen tcp: address :localhost:1: too many colons in address"},
        {"no-such-service", "listen tcp: lookup tcp/no-such-service: unknown port"},
    };
    for (const auto& c : cases) {
        AgentProcess agent(c.port);
        EXPECT_EQ(agent.waitExit(), 1) << c.port;
        const std::string log = agent.stderrText();
        // Two lines: the start-up line, then the fatal line.
        const std::size_t first = log.find('\n');
        ASSERT_NE(first, std::string::npos) << log;
        EXPECT_TRUE(isLogLine(log.substr(0, first + 1), "agent listening on :" + c.port + "\n")) << log;
        EXPECT_TRUE(isLogLine(log.substr(first + 1), c.fatal + "\n")) << log;
    }
}

TEST_F(Agent, HealthAnswersExactBytes) {
    const std::string expected =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nDate: *\r\nContent-Length: 16\r\n\r\n"
        "{\"status\":\"ok\"}\n";
    EXPECT_EQ(withoutDate(roundTrip("GET /health HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")), expected);
    // Query, headers and body of the probe are not looked at.
    EXPECT_EQ(withoutDate(roundTrip("GET /health?x=1 HTTP/1.1\r\nHost: a\r\nX-Y: z\r\nContent-Length: 3\r\n"
                                    "Connection: close\r\n\r\nabc")),
              expected);
    EXPECT_EQ(withoutDate(roundTrip("HEAD /health HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nDate: *\r\n"
              "Content-Length: 16\r\n\r\n");
}

TEST_F(Agent, RoutingErrorsAndRedirects) {
    const std::string notFound =
        "404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\nConnection: "
        "close\r\nDate: *\r\nContent-Length: 19\r\n\r\n404 page not found\n";
    const auto redirect = [](const std::string& location, const std::string& body) {
        return "301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: " + location +
               "\r\nConnection: close\r\nDate: *\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
               body;
    };
    const struct {
        std::string requestLine;
        std::string reply;  // after "HTTP/1.1 "
    } cases[] = {
        {"GET /run", "405 Method Not Allowed\r\nAllow: POST\r\nContent-Type: text/plain; charset=utf-8\r\n"
                     "X-Content-Type-Options: nosniff\r\nConnection: close\r\nDate: *\r\nContent-Length: 19\r\n\r\n"
                     "Method Not Allowed\n"},
        {"POST /health", "405 Method Not Allowed\r\nAllow: GET, HEAD\r\nContent-Type: text/plain; charset=utf-8\r\n"
                         "X-Content-Type-Options: nosniff\r\nConnection: close\r\nDate: *\r\nContent-Length: 19\r\n\r\n"
                         "Method Not Allowed\n"},
        {"get /health", "405 Method Not Allowed\r\nAllow: GET, HEAD\r\nContent-Type: text/plain; charset=utf-8\r\n"
                        "X-Content-Type-Options: nosniff\r\nConnection: close\r\nDate: *\r\nContent-Length: 19\r\n\r\n"
                        "Method Not Allowed\n"},
        {"GET /health/", notFound},
        {"GET /Health", notFound},
        {"GET /health%2F", notFound},
        {"GET /", notFound},
        {"GET //health", redirect("/health", "<a href=\"/health\">Moved Permanently</a>.\n\n")},
        {"GET /a/../he%6clth/.?q=<1>",
         redirect("/he%6clth?q=<1>", "<a href=\"/he%6clth?q=&lt;1&gt;\">Moved Permanently</a>.\n\n")},
        // A backslash in the path goes out escaped, so that no browser reads
        // the location as another host ("/\evil.example/" as
        // "//evil.example/"); the query stays as received.
        {"GET /./\\evil.example/?a\\b",
         redirect("/%5Cevil.example/?a\\b", "<a href=\"/%5Cevil.example/?a\\b\">Moved Permanently</a>.\n\n")},
        {"HEAD //health", "301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: /health\r\n"
                          "Connection: close\r\nDate: *\r\n\r\n"},
        {"POST /./run/", "301 Moved Permanently\r\nLocation: /run/\r\nConnection: close\r\nDate: *\r\n"
                         "Content-Length: 0\r\n\r\n"},
        {"GET /%68ealth", "200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nDate: *\r\n"
                          "Content-Length: 16\r\n\r\n{\"status\":\"ok\"}\n"},
        {"GET *", "400 Bad Request\r\nConnection: close\r\nDate: *\r\nContent-Length: 0\r\n\r\n"},
        {"OPTIONS *", "200 OK\r\nConnection: close\r\nDate: *\r\nContent-Length: 0\r\n\r\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(withoutDate(roundTrip(c.requestLine + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")),
                  "HTTP/1.1 " + c.reply)
            << c.requestLine;
    }
}

TEST_F(Agent, PersistentConnections) {
    const std::string get = "GET /health HTTP/1.1\r\nHost: a\r\n\r\n";
    {
        // Two requests sent at once are answered in order on one connection.
        RawConnection connection(port_);
        ASSERT_TRUE(connection.send(get + "GET /nope HTTP/1.1\r\nHost: a\r\n\r\n"));
        const auto first = connection.readResponse();
        const auto second = connection.readResponse();
        ASSERT_TRUE(first && second);
        EXPECT_EQ(first->statusLine, "HTTP/1.1 200 OK");
        EXPECT_EQ(second->statusLine, "HTTP/1.1 404 Not Found");
        EXPECT_EQ(first->field("connection"), nullptr);
        ASSERT_TRUE(connection.send(get));
        EXPECT_TRUE(connection.readResponse());
    }
    {
        // HTTP/1.0 closes unless asked to keep alive.
        RawConnection connection(port_);
        ASSERT_TRUE(connection.send("GET /health HTTP/1.0\r\n\r\n"));
        EXPECT_EQ(withoutDate(connection.readAll()),
                  "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nDate: *\r\nContent-Length: 16\r\n\r\n"
                  "{\"status\":\"ok\"}\n");
    }
    {
        RawConnection connection(port_);
        ASSERT_TRUE(connection.send("GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
        const auto reply = connection.readResponse();
        ASSERT_TRUE(reply);
        EXPECT_EQ(withoutDate(reply->head),
                  "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nConnection: keep-alive\r\nDate: *\r\n"
                  "Content-Length: 16\r\n\r\n");
        ASSERT_TRUE(connection.send("GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
        EXPECT_TRUE(connection.readResponse());
    }
}

TEST_F(Agent, FixedRepliesForRequestsThatCannotBeServed) {
    const auto fixed = [](const std::string& status, const std::string& body) {
        return "HTTP/1.1 " + status + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + body;
    };
    const struct {
        std::string request;
        std::string reply;
    } cases[] = {
        {"GARBAGE\r\n\r\n", fixed("400 Bad Request", "400 Bad Request")},
        {"GET /health HTTP/1.1\r\nBad Field\r\n\r\n", fixed("400 Bad Request", "400 Bad Request")},
        {"GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", fixed("400 Bad Request", "400 Bad Request")},
        {"GET /health HTTP/1.1\r\n\r\n", fixed("400 Bad Request: missing required Host header",
                                               "400 Bad Request: missing required Host header")},
        {"GET /health HTTP/1.1\r\nHost: a b\r\n\r\n",
         fixed("400 Bad Request: malformed Host header", "400 Bad Request: malformed Host header")},
        {"GET /health HTTP/2.0\r\nHost: a\r\n\r\n",
         fixed("505 HTTP Version Not Supported: unsupported protocol version",
               "505 HTTP Version Not Supported: unsupported protocol version")},
        {"GET /health HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
         fixed("501 Not Implemented", "Unsupported transfer encoding")},
        {"GET /health HTTP/1.1\r\nHost: a\r\nExpect: something\r\n\r\n",
         "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: *\r\nContent-Length: 0\r\n\r\n"},
        // A partial request followed by the end of the stream.
        {"GET /health HTTP/1.1\r\nHost: a\r\n", fixed("400 Bad Request", "400 Bad Request")},
    };
    for (const auto& c : cases) {
        RawConnection connection(port_);
        ASSERT_TRUE(connection.send(c.request));
        connection.shutdownSend();
        EXPECT_EQ(withoutDate(connection.readAll()), c.reply) << c.request;
    }
}

TEST_F(Agent, UnsupportedCodingIsRefusedBeforeTheBodyIsParsed) {
    // Read as "no body", the body would be served as a second request.
    RawConnection connection(port_);
    ASSERT_TRUE(connection.send("POST /health HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n"
                                "GET /health HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_EQ(connection.readAll(),
              "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
              "Unsupported transfer encoding");
}

TEST_F(Agent, HeadLimitIsExact) {
    const std::size_t limit = 1'048'576 + 4'096;
    const std::string start = "GET /health HTTP/1.1\r\nHost: a\r\nX-Big: ";
    const std::string end = "\r\n\r\n";
    const std::string fits = start + std::string(limit - start.size() - end.size(), 'v') + end;
    ASSERT_EQ(fits.size(), limit);
    {
        RawConnection connection(port_);
        ASSERT_TRUE(connection.send(fits));
        const auto reply = connection.readResponse();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->statusLine, "HTTP/1.1 200 OK");
    }
    {
        const std::string over = start + std::string(limit - start.size() - end.size() + 1, 'v') + end;
        RawConnection connection(port_);
        ASSERT_TRUE(connection.send(over));
        EXPECT_EQ(connection.readAll(),
                  "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
                  "Connection: close\r\n\r\n431 Request Header Fields Too Large");
    }
}

TEST_F(Agent, UnreadBodyIsDrainedUpToALimit) {
    const struct {
        std::string coding;
        std::size_t size;
        bool kept;
    } cases[] = {
        {"length", 262'144, true},
        {"length", 262'145, false},
        {"chunked", 262'144, true},
        {"chunked", 300'000, false},
    };
    for (const auto& c : cases) {
        std::string request = "POST /health HTTP/1.1\r\nHost: a\r\n";
        if (c.coding == "length") {
            request += "Content-Length: " + std::to_string(c.size) + "\r\n\r\n" + std::string(c.size, 'b');
        } else {
            std::ostringstream hex;
            hex << std::hex << c.size;
            request += "Transfer-Encoding: chunked\r\n\r\n" + hex.str() + "\r\n" + std::string(c.size, 'b') +
                       "\r\n0\r\n\r\n";
        }
        RawConnection connection(port_);
        ASSERT_TRUE(connection.send(request + "GET /health HTTP/1.1\r\nHost: a\r\n\r\n"));
        const auto first = connection.readResponse();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->statusLine, "HTTP/1.1 405 Method Not Allowed");
        const std::string* close = first->field("connection");
        if (c.kept) {
            EXPECT_EQ(close, nullptr) << c.coding << c.size;
            const auto second = connection.readResponse();
            ASSERT_TRUE(second) << c.coding << c.size;
            EXPECT_EQ(second->statusLine, "HTTP/1.1 200 OK");
        } else {
            ASSERT_NE(close, nullptr) << c.coding << c.size;
            EXPECT_EQ(*close, "close");
            EXPECT_TRUE(connection.peerClosed()) << c.coding << c.size;
        }
    }
}

// The number the agent's next descriptor will get: the lowest one not open.
rlim_t lowestFreeDescriptor(pid_t pid) {
    std::set<rlim_t> open;
    DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') open.insert(std::stoul(entry->d_name));
    }
    ::closedir(dir);
    rlim_t fd = 0;
    while (open.count(fd)) ++fd;
    return fd;
}

TEST_F(Agent, ListeningAndAcceptedSocketsAreCloseOnExec) {
    RawConnection connection(port_);
    ASSERT_TRUE(connection.send("GET /health HTTP/1.1\r\nHost: a\r\n\r\n"));
    ASSERT_TRUE(connection.readResponse());
    const auto sockets = openSockets(agent_->pid());
    EXPECT_GE(sockets.size(), 2u);  // the listener and this connection
    for (const auto& [fd, inode] : sockets) {
        std::ifstream info("/proc/" + std::to_string(agent_->pid()) + "/fdinfo/" + fd);
        std::string key, flags;
        while (info >> key >> flags && key != "flags:") {
        }
        ASSERT_EQ(key, "flags:");
        EXPECT_NE(std::stoul(flags, nullptr, 8) & 02000000, 0u) << "descriptor " << fd << " flags " << flags;
    }
}

TEST_F(Agent, AcceptIsRetriedWhenDescriptorsRunOut) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' runtimes open descriptors of their own (UBSan's vptr
    // check probes memory through a pipe); with none left they report false
    // errors and abort.
    GTEST_SKIP() << "sanitizers need descriptors of their own";
#endif
    // Let the agent open exactly one more descriptor: the first client takes
    // it and the second cannot be accepted until the first goes away.
    waitUntilIdle();
    rlimit limit{};
    ASSERT_EQ(::prlimit(agent_->pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
    limit.rlim_cur = lowestFreeDescriptor(agent_->pid()) + 1;
    ASSERT_EQ(::prlimit(agent_->pid(), RLIMIT_NOFILE, &limit, nullptr), 0);

    auto first = std::make_unique<RawConnection>(port_);
    ASSERT_TRUE(first->send("GET /health HTTP/1.1\r\nHost: a\r\n\r\n"));
    ASSERT_TRUE(first->readResponse());

    RawConnection second(port_);  // queued by the kernel, not yet accepted
    ASSERT_TRUE(second.send("GET /health HTTP/1.1\r\nHost: a\r\n\r\n"));
    const std::string line = "http: Accept error: accept tcp [::]:" + std::to_string(port_) +
                             ": accept4: too many open files; retrying in ";
    // The waits each retry announces, in order.
    const auto waits = [&line](const std::string& log) {
        std::vector<std::string> found;
        for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
            const std::size_t from = at + line.size();
            found.push_back(log.substr(from, log.find('\n', from) - from));
        }
        return found;
    };
    // A long shortage: the waits double from 5 ms and stay at 1 s, so that
    // the agent is deaf for at most a second once descriptors come back.
    const std::vector<std::string> expected = {"5ms",   "10ms",  "20ms", "40ms", "80ms", "160ms",
                                               "320ms", "640ms", "1s",   "1s",   "1s"};
    std::string log;
    for (int i = 0; i < 1000 && waits(log).size() < expected.size(); ++i) {
        std::this_thread::sleep_for(20ms);
        log = agent_->stderrText();
    }
    std::vector<std::string> seen = waits(log);
    seen.resize(std::min(seen.size(), expected.size()));
    EXPECT_EQ(seen, expected) << log;

    first.reset();
    const auto reply = second.readResponse();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->statusLine, "HTTP/1.1 200 OK");
}

}  // namespace
}  // namespace qelva::testing
