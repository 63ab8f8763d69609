// Faults injected into a running server: a handler that throws, and memory
// that runs out while the accept loop takes a connection. Neither may end
// serving. This binary replaces the global allocation functions, so that a
// test can make one thread's next allocation fail.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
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

asio::awaitable<void> ok(ResponseWriter& writer, Request&) { (void)co_await writer.Write("ok"); }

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

}  // namespace
}  // namespace qelva::http
