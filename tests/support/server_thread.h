#pragma once

// The HTTP server library serving a handler in the test's own process, on a
// free port of every interface, until the owner goes.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <thread>
#include <utility>

#include "internal/http/server.h"

namespace qelva::testing {

class ServerThread {
public:
    // `threads` event-loop threads, as Server::Serve takes them.
    explicit ServerThread(http::Handler handler, unsigned threads = 2, http::ServerOptions options = {})
        : server_(std::make_unique<http::Server>(std::move(handler), options)) {
        listened_ = server_->Listen(":0").ok();
        EXPECT_TRUE(listened_) << "the test server could not listen";
        // A server that stops serving shows as requests that go unanswered.
        if (listened_) serving_ = std::thread([this, threads] { (void)server_->Serve(threads); });
    }
    ServerThread(const ServerThread&) = delete;
    ServerThread& operator=(const ServerThread&) = delete;
    ~ServerThread() {
        server_->Stop();
        if (serving_.joinable()) serving_.join();
    }

    std::uint16_t port() const { return server_->Port(); }
    // The thread the event loop runs on when it has one.
    std::thread::id loopThread() const { return serving_.get_id(); }

private:
    std::unique_ptr<http::Server> server_;
    bool listened_ = false;
    std::thread serving_;
};

}  // namespace qelva::testing
