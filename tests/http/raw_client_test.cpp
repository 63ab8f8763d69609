// The test client itself: a server that answers and keeps the connection
// open must never pass for one that closed it, or every "the connection is
// closed" check of the suite would pass whatever the server does.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "tests/support/raw_client.h"

namespace qelva::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kReply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// Accepts one connection, sends the reply once the request arrives, then
// either closes or holds the connection until the test is over.
class StubServer {
public:
    explicit StubServer(bool closeAfterReply) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ::listen(listener_, 1);
        socklen_t len = sizeof sa;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        thread_ = std::thread([this, closeAfterReply] {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            char scratch[1024];
            (void)::recv(fd, scratch, sizeof scratch, 0);
            (void)::send(fd, kReply.data(), kReply.size(), MSG_NOSIGNAL);
            if (!closeAfterReply) {
                // Held open, silent, until the client has made up its mind.
                while (::recv(fd, scratch, sizeof scratch, 0) > 0) {
                }
            }
            ::close(fd);
        });
    }
    ~StubServer() {
        thread_.join();
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

TEST(RawClient, ServerThatKeepsTheConnectionIsNotTakenForClosed) {
    for (const bool readFirst : {false, true}) {
        StubServer server(false);
        {
            RawConnection connection(server.port());
            ASSERT_TRUE(connection.send("GET / HTTP/1.1\r\n\r\n"));
            if (readFirst) {
                ASSERT_TRUE(connection.readResponse());
                EXPECT_FALSE(connection.peerClosed(300ms));
            } else {
                EXPECT_EQ(connection.readAll(300ms), std::nullopt);
            }
        }  // closing the client ends the stub's wait
    }
}

TEST(RawClient, ServerThatClosesIsSeenClosing) {
    {
        StubServer server(true);
        RawConnection connection(server.port());
        ASSERT_TRUE(connection.send("GET / HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(connection.readAll(), std::string(kReply));
    }
    {
        StubServer server(true);
        RawConnection connection(server.port());
        ASSERT_TRUE(connection.send("GET / HTTP/1.1\r\n\r\n"));
        ASSERT_TRUE(connection.readResponse());
        EXPECT_TRUE(connection.peerClosed());
    }
}

}  // namespace
}  // namespace qelva::testing
