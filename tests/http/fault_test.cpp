// Faults injected into a running server: a handler that throws, and memory
// that runs out while the accept loop takes a connection. Neither may end
// serving. This binary replaces the global allocation functions, so that a
// test can make one thread's next allocation fail.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <thread>
#include <vector>
#include <memory>

#include "internal/http/router.h"
#include "tests/support/raw_client.h"
#include "tests/support/server_thread.h"

namespace {

std::atomic<std::thread::id> failingThread{};
std::atomic<int> failuresLeft{0};

void* allocate(std::size_t size) {
    if (failuresLeft.load() > 0 && std::this_thread::get_id() == failingThread.load() &&
        failuresLeft.fetch_sub(1) > 0) {
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace qelva::http {
namespace {

namespace asio = boost::asio;
using testing::RawConnection;

asio::awaitable<void> ok(ResponseWriter& writer, Request&) { co_await writer.Write("ok"); }

asio::awaitable<void> throws(ResponseWriter&, Request&) {
    throw std::bad_alloc();
    co_return;
}

// Standard error, where the server logs, goes to a file for the test's time.
class CapturedLog {
public:
    CapturedLog() {
        char name[] = "/tmp/qelva-fault-log-XXXXXX";
        file_ = ::mkstemp(name);
        ::unlink(name);
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(file_, STDERR_FILENO);
    }
    ~CapturedLog() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        ::close(file_);
    }
    std::string text() const {
        std::string all;
        char chunk[4096];
        ssize_t n;
        for (off_t at = 0; (n = ::pread(file_, chunk, sizeof chunk, at)) > 0; at += n) all.append(chunk, n);
        return all;
    }

private:
    int file_ = -1;
    int saved_ = -1;
};

class Faults : public ::testing::Test {
protected:
    void TearDown() override { failuresLeft = 0; }

    bool served(RawConnection& connection) {
        if (!connection.send("GET /ok HTTP/1.1\r\nHost: a\r\n\r\n")) return false;
        const auto reply = connection.readResponse();
        return reply && reply->body == "ok";
    }

    Router router_ = [] {
        Router r;
        r.Handle("GET /ok", ok);
        r.Handle("GET /throw", throws);
        return r;
    }();
    // One thread: the one whose allocations a test makes fail.
    testing::ServerThread server_{router_.AsHandler(), 1};
    const std::uint16_t port_ = server_.port();
};

TEST_F(Faults, AHandlerThatThrowsEndsItsConnectionOnly) {
    RawConnection idle(port_);
    ASSERT_TRUE(served(idle));

    RawConnection failing(port_);
    ASSERT_TRUE(failing.send("GET /throw HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_FALSE(failing.readResponse());
    EXPECT_TRUE(failing.peerClosed());

    // The connection that waited meanwhile, and a new one, are served.
    EXPECT_TRUE(served(idle));
    RawConnection fresh(port_);
    EXPECT_TRUE(served(fresh));
}

TEST_F(Faults, MemoryRunningOutInTheAcceptLoopIsRetried) {
    CapturedLog log;
    const std::string line = "http: Accept error: std::bad_alloc; retrying in 5ms\n";
    // Connections stay open, so that the server thread has nothing to do but
    // wait for the next one when the failure is armed; should the failure
    // still land elsewhere (the thread finishing the last reply), try again.
    std::vector<std::unique_ptr<RawConnection>> open;
    std::string text;
    for (int attempt = 0; attempt < 5 && text.find(line) == std::string::npos; ++attempt) {
        open.push_back(std::make_unique<RawConnection>(port_));
        ASSERT_TRUE(served(*open.back()));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        failingThread = server_.loopThread();
        failuresLeft = 1;
        // Taking this connection allocates; the first allocation fails.
        open.push_back(std::make_unique<RawConnection>(port_, std::chrono::seconds(2)));
        for (int i = 0; i < 100 && text.find(line) == std::string::npos; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            text = log.text();
        }
        failuresLeft = 0;
    }
    EXPECT_NE(text.find(line), std::string::npos) << text;
    // The loop goes on: a new connection is served.
    RawConnection next(port_);
    EXPECT_TRUE(served(next));
}

// Holds every descriptor the process may still open, until it goes.
class DescriptorShortage {
public:
    DescriptorShortage() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        // A low soft limit keeps the number of descriptors to hold small.
        rlimit low = saved_;
        low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, openCount() + 16);
        ::setrlimit(RLIMIT_NOFILE, &low);
        for (int fd; (fd = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)) >= 0;) held_.push_back(fd);
        exhausted_ = errno == EMFILE;
    }
    ~DescriptorShortage() {
        for (const int fd : held_) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    bool exhausted() const { return exhausted_; }

private:
    static rlim_t openCount() {
        rlim_t n = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) n += entry.is_symlink() ? 1 : 0;
        return n;
    }
    rlimit saved_{};
    std::vector<int> held_;
    bool exhausted_ = false;
};

// The waits the accept-retry lines announce, in order.
std::vector<std::string> retryWaits(const std::string& log) {
    std::vector<std::string> waits;
    const std::string marker = "; retrying in ";
    for (std::size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
        const std::size_t from = at + marker.size();
        waits.push_back(log.substr(from, log.find('\n', from) - from));
    }
    return waits;
}

// Under a long shortage of descriptors the pending connection stays queued;
// the waits double from 5 ms and stay at 1 s, so that the connection is taken
// within a second of descriptors coming back.
TEST_F(Faults, AcceptRetriesUnderASustainedShortageWaitAtMostOneSecond) {
    const std::vector<std::string> expected = {"5ms",  "10ms",  "20ms",  "40ms", "80ms", "160ms",
                                               "320ms", "640ms", "1s",    "1s",   "1s"};
    CapturedLog log;
    // Made before the shortage; connecting takes no new descriptor.
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port_);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<std::string> waits;
    {
        DescriptorShortage shortage;
        ASSERT_TRUE(shortage.exhausted());
        ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&server), sizeof server), 0);
        // 5 ms doubling to 640 ms, then three waits of a second: about 4.3 s.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (waits.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            waits = retryWaits(log.text());
        }
    }
    waits.resize(std::min(waits.size(), expected.size()));
    EXPECT_EQ(waits, expected) << log.text();
    // Descriptors are back: the queued connection is taken and served.
    const std::string request = "GET /ok HTTP/1.1\r\nHost: a\r\n\r\n";
    ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    timeval wait{5, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::string reply;
    char chunk[4096];
    for (ssize_t n; reply.find("\r\n\r\nok") == std::string::npos && (n = ::recv(client, chunk, sizeof chunk, 0)) > 0;) {
        reply.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(client);
    EXPECT_NE(reply.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << reply;
}

}  // namespace
}  // namespace qelva::http
