// The server library with routes made for the test, over loopback.

#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "internal/http/net.h"
#include "internal/http/router.h"
#include "internal/http/server.h"
#include "internal/runner/setup_pool.h"
#include "tests/support/raw_client.h"
#include "tests/support/server_thread.h"

namespace qelva::http {
namespace {

namespace asio = boost::asio;
using qelva::testing::RawConnection;
using qelva::testing::Response;

// Reads the whole body and sends it back.
asio::awaitable<void> echo(ResponseWriter& writer, Request& request) {
    std::string body;
    for (;;) {
        const Exchange::BodyPiece piece = co_await request.ReadBody();
        if (piece.error) {
            writer.WriteHeader(400);
            co_return;
        }
        if (piece.end) break;
        body.append(piece.data);
    }
    (void)co_await writer.Write(body);
}

// Reads only the first piece of the body.
asio::awaitable<void> sip(ResponseWriter& writer, Request& request) {
    const Exchange::BodyPiece piece = co_await request.ReadBody();
    (void)co_await writer.Write(std::string(piece.data));
}

// "?n=N&pieces=K": N bytes of body written in K writes.
asio::awaitable<void> bytes(ResponseWriter& writer, Request& request) {
    std::size_t n = 0, pieces = 1;
    const std::string_view query = request.Query();
    const auto number = [&](const char* key, std::size_t& out) {
        const std::size_t at = query.find(key);
        if (at != std::string::npos) std::from_chars(query.data() + at + std::strlen(key), query.data() + query.size(), out);
    };
    number("n=", n);
    number("pieces=", pieces);
    writer.SetHeader("Content-Type", "text/plain");
    const std::string all(n, 'x');
    for (std::size_t i = 0; i < pieces; ++i) {
        const std::size_t from = n * i / pieces, to = n * (i + 1) / pieces;
        (void)co_await writer.Write(std::string_view(all).substr(from, to - from));
    }
}

class ServerTest : public ::testing::Test {
protected:
    std::optional<Response> ask(const std::string& request, bool head = false) {
        return qelva::testing::sendAndRead(port_, request, head);
    }

    // Filled before the server's thread starts, which reads it.
    Router router_ = [] {
        Router r;
        r.Handle("POST /echo", echo);
        r.Handle("POST /sip", sip);
        r.Handle("GET /bytes", bytes);
        return r;
    }();
    qelva::testing::ServerThread server_{router_.AsHandler()};
    const std::uint16_t port_ = server_.port();
};

TEST_F(ServerTest, ReplyFramingEitherSideOfTheBufferedSize) {
    const struct {
        std::string request;
        bool head;
        std::size_t size;
        const char* framing;  // "length", "chunked" or "close"
    } cases[] = {
        {"GET /bytes?n=2048 HTTP/1.1\r\nHost: a\r\n\r\n", false, 2048, "length"},
        {"GET /bytes?n=2048&pieces=3 HTTP/1.1\r\nHost: a\r\n\r\n", false, 2048, "length"},
        {"GET /bytes?n=2049 HTTP/1.1\r\nHost: a\r\n\r\n", false, 2049, "chunked"},
        {"GET /bytes?n=5000&pieces=4 HTTP/1.1\r\nHost: a\r\n\r\n", false, 5000, "chunked"},
        {"GET /bytes?n=0 HTTP/1.1\r\nHost: a\r\n\r\n", false, 0, "length"},
        {"GET /bytes?n=2049 HTTP/1.0\r\n\r\n", false, 2049, "close"},
        {"GET /bytes?n=2049 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, 2049, "close"},
        {"HEAD /bytes?n=2048 HTTP/1.1\r\nHost: a\r\n\r\n", true, 2048, "length"},
    };
    for (const auto& c : cases) {
        RawConnection connection(port_);
        ASSERT_TRUE(connection.send(c.request));
        const auto reply = connection.readResponse(c.head);
        ASSERT_TRUE(reply) << c.request;
        EXPECT_EQ(reply->body.size(), c.head ? 0 : c.size) << c.request;
        const std::string* length = reply->field("content-length");
        const std::string* coding = reply->field("transfer-encoding");
        if (std::string(c.framing) == "length") {
            ASSERT_NE(length, nullptr) << c.request;
            EXPECT_EQ(*length, std::to_string(c.size));
            EXPECT_EQ(coding, nullptr);
            // The connection stays open for another request.
            ASSERT_TRUE(connection.send("GET /bytes?n=1 HTTP/1.1\r\nHost: a\r\n\r\n"));
            EXPECT_TRUE(connection.readResponse()) << c.request;
        } else if (std::string(c.framing) == "chunked") {
            EXPECT_EQ(length, nullptr);
            EXPECT_TRUE(reply->chunked) << c.request;
            // Date comes before the framing field.
            EXPECT_LT(reply->head.find("Date: "), reply->head.find("Transfer-Encoding: chunked"));
        } else {
            EXPECT_EQ(length, nullptr);
            EXPECT_EQ(coding, nullptr);
            EXPECT_TRUE(connection.peerClosed());
        }
    }
}

TEST_F(ServerTest, ChunkedRequestBodyIsDecoded) {
    RawConnection connection(port_);
    ASSERT_TRUE(connection.send("POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                                "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n"
                                "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc"));
    const auto first = connection.readResponse();
    const auto second = connection.readResponse();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->body, "hello world");
    EXPECT_EQ(second->body, "abc");
}

TEST_F(ServerTest, MalformedChunkedBodyClosesTheConnection) {
    RawConnection connection(port_);
    ASSERT_TRUE(connection.send("POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"));
    const auto reply = connection.readResponse();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->statusLine, "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(reply->value("connection"), "close");
    EXPECT_TRUE(connection.peerClosed());
}

TEST_F(ServerTest, ContinueIsSentWhenTheHandlerFirstReadsTheBody) {
    {
        RawConnection connection(port_);
        ASSERT_TRUE(connection.send("POST /echo HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
        const auto interim = connection.readResponse();
        ASSERT_TRUE(interim);
        EXPECT_EQ(interim->head, "HTTP/1.1 100 Continue\r\n\r\n");
        ASSERT_TRUE(connection.send("hello"));
        const auto reply = connection.readResponse();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->body, "hello");
        EXPECT_EQ(reply->value("connection"), std::nullopt);
        ASSERT_TRUE(connection.send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nhi"));
        const auto next = connection.readResponse();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->body, "hi");
    }
    {
        // A handler that never reads the body: no interim reply, and the
        // connection closes because the body's bytes may still come.
        RawConnection connection(port_);
        ASSERT_TRUE(connection.send("GET /bytes?n=1 HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n"
                                    "Content-Length: 5\r\n\r\n"));
        const auto reply = connection.readResponse();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->statusLine, "HTTP/1.1 200 OK");
        EXPECT_EQ(reply->value("connection"), "close");
        EXPECT_TRUE(connection.peerClosed());
    }
    {
        // Read only in part when the reply starts: also closed.
        RawConnection connection(port_);
        ASSERT_TRUE(connection.send("POST /sip HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n"
                                    "Transfer-Encoding: chunked\r\n\r\n"));
        ASSERT_TRUE(connection.readResponse());  // 100 Continue
        ASSERT_TRUE(connection.send("3\r\nabc\r\n"));
        const auto reply = connection.readResponse();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->body, "abc");
        EXPECT_EQ(reply->value("connection"), "close");
        EXPECT_TRUE(connection.peerClosed());
    }
}

TEST_F(ServerTest, ClosingRepliesDoNotWaitForAHeldBackBody) {
    // The client sends the head and waits for the reply before the body.
    const std::string heads[] = {
        "POST /bytes HTTP/1.1\r\nHost: a\r\nExpect: something\r\nContent-Length: 5\r\n\r\n",
        "GET /bytes?n=1 HTTP/1.1\r\nHost: a\r\nConnection: close\r\nContent-Length: 5\r\n\r\n",
        "GET /bytes?n=1 HTTP/1.0\r\nContent-Length: 5\r\n\r\n",
    };
    for (const std::string& head : heads) {
        RawConnection connection(port_, std::chrono::seconds(5));
        ASSERT_TRUE(connection.send(head));
        const auto reply = connection.readResponse();
        ASSERT_TRUE(reply) << head;
        EXPECT_NE(reply->statusLine.find(head.find("something") != std::string::npos ? " 417 " : " 200 "),
                  std::string::npos)
            << head;
        EXPECT_TRUE(connection.peerClosed()) << head;
    }
}

// A closing reply ends the server's sending side at once, before it drains
// what the client may still send: the client sees the end of the stream right
// after the reply, not once the drain is over. The drain is made far longer
// than any wait of the test, so that a late end cannot pass for an early one.
TEST(ClosingReplies, EndTheSendingSideBeforeTheDrain) {
    Router router;
    router.Handle("GET /bytes", bytes);
    qelva::testing::ServerThread server(router.AsHandler(), 1, ServerOptions{.linger = std::chrono::minutes(5)});
    const struct {
        const char* name;
        std::string request;
        const char* statusLine;
    } cases[] = {
        {"CloseAsked", "GET /bytes?n=1 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK"},
        {"Http10", "GET /bytes?n=1 HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK"},
        {"UnreadOverTheLimit", "GET /bytes?n=1 HTTP/1.1\r\nHost: a\r\nContent-Length: 262145\r\n\r\n",
         "HTTP/1.1 200 OK"},
        {"BadRequest", "GET /bytes HTTP/1.1\r\nHost: a\r\nBad Field\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"Expectation", "GET /bytes HTTP/1.1\r\nHost: a\r\nExpect: something\r\n\r\n",
         "HTTP/1.1 417 Expectation Failed"},
        {"HeadTooLarge", "GET /bytes HTTP/1.1\r\nHost: a\r\nX: " + std::string(1'100'000, 'x') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
    };
    for (const auto& c : cases) {
        RawConnection connection(server.port());
        ASSERT_TRUE(connection.send(c.request)) << c.name;
        const auto reply = connection.readResponse();
        ASSERT_TRUE(reply) << c.name;
        EXPECT_EQ(reply->statusLine, c.statusLine) << c.name;
        EXPECT_TRUE(connection.peerClosed()) << c.name;
    }
}

TEST_F(ServerTest, HugeHeaderValueIsServed) {
    const auto reply = ask("GET /bytes?n=2 HTTP/1.1\r\nHost: a\r\nX-Huge: " + std::string(1'000'000, 'h') + "\r\n\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(reply->body, "xx");
}

TEST_F(ServerTest, LaterMinorVersionsAreServedAsHttp11) {
    const auto reply = ask("GET /bytes?n=1 HTTP/1.2\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->statusLine, "HTTP/1.1 200 OK");
}

TEST_F(ServerTest, SocketsAreNotInheritable) {
    RawConnection connection(port_);
    ASSERT_TRUE(connection.send("GET /bytes?n=1 HTTP/1.1\r\nHost: a\r\n\r\n"));
    ASSERT_TRUE(connection.readResponse());
    // Every socket of this process, the server's listening and accepted ones
    // included, must be closed on exec.
    int sockets = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    ASSERT_NE(dir, nullptr);
    while (const dirent* entry = ::readdir(dir)) {
        char link[256] = {};
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        if (::readlink(path.c_str(), link, sizeof link - 1) <= 0 || std::string_view(link).rfind("socket:", 0) != 0) {
            continue;
        }
        ++sockets;
        EXPECT_FALSE(net::isInheritable(std::atoi(entry->d_name))) << "descriptor " << entry->d_name;
    }
    ::closedir(dir);
    EXPECT_GE(sockets, 3);  // listener, accepted, client
}

TEST_F(ServerTest, AcceptedConnectionsHaveNoDelayAndKeepAliveProbes) {
    RawConnection connection(port_);
    ASSERT_TRUE(connection.send("GET /bytes?n=1 HTTP/1.1\r\nHost: a\r\n\r\n"));
    ASSERT_TRUE(connection.readResponse());
    // The server's end of this connection: the socket of this process whose
    // peer is the client's own address.
    sockaddr_in6 client{};
    socklen_t length = sizeof client;
    ASSERT_EQ(::getsockname(connection.fd(), reinterpret_cast<sockaddr*>(&client), &length), 0);
    const std::uint16_t clientPort = ntohs(reinterpret_cast<sockaddr_in&>(client).sin_port);
    int accepted = -1;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_in6 peer{};
        socklen_t peerLength = sizeof peer;
        if (fd == connection.fd() || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) continue;
        if (peer.sin6_family == AF_INET6 && ntohs(peer.sin6_port) == clientPort) accepted = fd;
    }
    ASSERT_GE(accepted, 0);
    const auto option = [&](int level, int name) {
        int value = -1;
        socklen_t size = sizeof value;
        EXPECT_EQ(::getsockopt(accepted, level, name, &value, &size), 0);
        return value;
    };
    EXPECT_EQ(option(IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 15);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 15);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 9);
}

namespace loops {

std::mutex seenMutex;
// Per connection (the query names it): the threads its handler ran on.
std::map<std::string, std::set<std::thread::id>, std::less<>> seen;

void record(std::string_view connection) {
    const std::lock_guard lock(seenMutex);
    seen[std::string(connection)].insert(std::this_thread::get_id());
}

runner::SetUpPool& pool() {
    static runner::SetUpPool shared(runner::SetUpPool::Limits{});
    return shared;
}

// Hops the way a run does: to the set-up pool and back, then a timer.
asio::awaitable<void> where(ResponseWriter& writer, Request& request) {
    const std::string connection(request.Query());
    record(connection);
    co_await runner::awaitOnPool(pool(), [] { return 0; });
    record(connection);
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    record(connection);
    (void)co_await writer.Write("ok");
}

}  // namespace loops

// A connection is served on one thread from accept to close, with everything
// its requests wait for; the connections are spread over the threads.
TEST(ServerLoops, AConnectionStaysOnOneThreadAndConnectionsAreSpreadOverThem) {
    Router router;
    router.Handle("GET /where", loops::where);
    {
        qelva::testing::ServerThread server(router.AsHandler(), 2);
        std::vector<std::unique_ptr<RawConnection>> connections;
        for (int c = 0; c < 4; ++c) connections.push_back(std::make_unique<RawConnection>(server.port()));
        for (int round = 0; round < 10; ++round) {
            for (int c = 0; c < 4; ++c) {
                ASSERT_TRUE(connections[c]->send("GET /where?c" + std::to_string(c) + " HTTP/1.1\r\nHost: a\r\n\r\n"));
            }
            for (auto& connection : connections) ASSERT_TRUE(connection->readResponse());
        }
    }
    std::set<std::thread::id> all;
    ASSERT_EQ(loops::seen.size(), 4u);
    for (const auto& [connection, threads] : loops::seen) {
        EXPECT_EQ(threads.size(), 1u) << connection << " was served on " << threads.size() << " threads";
        all.insert(threads.begin(), threads.end());
    }
    EXPECT_EQ(all.size(), 2u);
}

TEST(ServerRequest, KnowsItsPeer) {
    std::mutex mutex;
    std::string peer;
    Router router;
    router.Handle("GET /r", [&mutex, &peer](ResponseWriter& writer, Request& request) -> asio::awaitable<void> {
        {
            const std::lock_guard lock(mutex);
            peer = std::string(request.Peer());
        }
        (void)co_await writer.Write("r");
    });
    qelva::testing::ServerThread server(router.AsHandler());
    RawConnection connection(server.port());
    ASSERT_TRUE(connection.send("GET /r HTTP/1.1\r\nHost: a\r\n\r\n"));
    const auto reply = connection.readResponse();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "r");
    // The test's client comes over IPv4 to the dual-stack socket.
    sockaddr_in mine{};
    socklen_t length = sizeof mine;
    ASSERT_EQ(::getsockname(connection.fd(), reinterpret_cast<sockaddr*>(&mine), &length), 0);
    const std::lock_guard lock(mutex);
    EXPECT_EQ(peer, "127.0.0.1:" + std::to_string(ntohs(mine.sin_port)));
}

}  // namespace
}  // namespace qelva::http
