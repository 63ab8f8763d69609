#pragma once

// A connected pair of in-memory byte streams for the server fuzz target: the
// server's end is what the Connection template needs of a socket (reads, a
// wait until readable, writes, a half-close, close), the client's end is
// driven directly by the target. No system call and no thread: an input
// costs the server's own work, and everything runs on the caller's
// io_context when it is polled.
//
// Semantics follow a connected stream socket pair whose client never stops
// reading: a read takes what has arrived (at most the buffer), or waits; it
// ends with eof once the client has ended its sending side and everything
// sent was read; the server's writes succeed until it shuts its sending side
// or closes; a client write fails once the server has closed.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>

#include <cstddef>
#include <cstring>
#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace qelva::fuzzing {

namespace asio = boost::asio;
using boost::system::error_code;

namespace detail {

// One operation waiting on the server's end, its handler's type erased. The
// completion is posted, never run inside the call that starts or ends the
// wait, as an asynchronous operation must.
template <class... Args>
class Pending {
public:
    Pending() = default;
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    ~Pending() { drop(); }

    // Held in place: one read or wait at a time, started and ended many
    // times per input, needs no allocation of its own.
    template <class Handler>
    void hold(Handler handler, const asio::any_io_executor& fallback) {
        static_assert(sizeof(Holder<Handler>) <= kRoom && alignof(Holder<Handler>) <= alignof(std::max_align_t),
                      "a handler too large for the room kept for it");
        drop();
        held_ = new (room_) Holder<Handler>(std::move(handler), fallback);
    }
    explicit operator bool() const { return held_ != nullptr; }
    void complete(Args... args) {
        Base* held = std::exchange(held_, nullptr);
        held->post(args...);
        held->~Base();
    }
    // Destroys the handler without running it (and with it what it owns, a
    // suspended coroutine among them).
    void drop() {
        if (held_) std::exchange(held_, nullptr)->~Base();
    }

private:
    static constexpr std::size_t kRoom = 256;
    struct Base {
        virtual ~Base() = default;
        // Posts the handler with these arguments, moving it out.
        virtual void post(Args... args) = 0;
    };
    template <class Handler>
    struct Holder final : Base {
        Holder(Handler h, const asio::any_io_executor& fallback)
            : executor(asio::get_associated_executor(h, fallback)), handler(std::move(h)) {}
        void post(Args... args) override {
            asio::post(executor, [h = std::move(handler), args...]() mutable { std::move(h)(args...); });
        }
        asio::associated_executor_t<Handler, asio::any_io_executor> executor;
        Handler handler;
    };
    alignas(std::max_align_t) unsigned char room_[kRoom];
    Base* held_ = nullptr;
};

struct Shared {
    explicit Shared(asio::any_io_executor e) : executor(std::move(e)) {}

    asio::any_io_executor executor;
    std::string toServer;           // what the client sent
    std::size_t readUpTo = 0;       // how much of it the server has read
    bool clientEnded = false;       // the client shut its sending side
    bool serverEnded = false;       // the server shut its sending side
    bool serverClosed = false;
    std::string toClient;           // what the server sent

    Pending<error_code, std::size_t> read;
    asio::mutable_buffer readInto;
    Pending<error_code> wait;

    std::size_t unread() const { return toServer.size() - readUpTo; }

    // Completes the waiting operations that now can.
    void settle() {
        if (read && (unread() > 0 || clientEnded)) {
            const std::size_t n = std::min(unread(), readInto.size());
            if (n > 0) std::memcpy(readInto.data(), toServer.data() + readUpTo, n);
            readUpTo += n;
            read.complete(n > 0 ? error_code() : error_code(asio::error::eof), n);
        }
        if (wait && (unread() > 0 || clientEnded)) wait.complete(error_code());
    }

    void abort() {
        if (read) read.complete(asio::error::operation_aborted, 0);
        if (wait) wait.complete(asio::error::operation_aborted);
    }
};

// What cancels an operation: a cancellation of the coroutine that waits on
// it (an `||` of awaitables whose other side finished first).
template <class Handler>
void abortOnCancel(Handler& handler, const std::shared_ptr<Shared>& shared) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
        slot.assign([weak = std::weak_ptr<Shared>(shared)](asio::cancellation_type) {
            if (const auto s = weak.lock()) s->abort();
        });
    }
}

}  // namespace detail

// The server's end.
class MemoryStream {
public:
    using executor_type = asio::any_io_executor;

    explicit MemoryStream(std::shared_ptr<detail::Shared> shared) : shared_(std::move(shared)) {}
    MemoryStream(MemoryStream&&) noexcept = default;
    MemoryStream& operator=(MemoryStream&&) noexcept = default;

    executor_type get_executor() const { return shared_->executor; }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        // The first buffer alone: a read may always take less than offered.
        asio::mutable_buffer into;
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            into = *it;
            if (into.size() > 0) break;
        }
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [shared = shared_](auto handler, asio::mutable_buffer into) {
                if (shared->serverClosed) {
                    detail::Pending<error_code, std::size_t> now;
                    now.hold(std::move(handler), shared->executor);
                    now.complete(asio::error::bad_descriptor, 0);
                    return;
                }
                detail::abortOnCancel(handler, shared);
                shared->read.hold(std::move(handler), shared->executor);
                shared->readInto = into;
                if (into.size() == 0) {
                    shared->read.complete(error_code(), 0);
                    return;
                }
                shared->settle();
            },
            token, into);
    }

    template <class Token>
    auto async_wait(asio::socket_base::wait_type, Token&& token) {
        return asio::async_initiate<Token, void(error_code)>(
            [shared = shared_](auto handler) {
                if (shared->serverClosed) {
                    detail::Pending<error_code> now;
                    now.hold(std::move(handler), shared->executor);
                    now.complete(asio::error::bad_descriptor);
                    return;
                }
                detail::abortOnCancel(handler, shared);
                shared->wait.hold(std::move(handler), shared->executor);
                shared->settle();
            },
            token);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [shared = shared_](auto handler, const ConstBuffers& buffers) {
                detail::Pending<error_code, std::size_t> now;
                now.hold(std::move(handler), shared->executor);
                if (shared->serverClosed) return now.complete(asio::error::bad_descriptor, 0);
                if (shared->serverEnded) return now.complete(asio::error::broken_pipe, 0);
                std::size_t n = 0;
                for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
                     ++it) {
                    const asio::const_buffer b = *it;
                    shared->toClient.append(static_cast<const char*>(b.data()), b.size());
                    n += b.size();
                }
                now.complete(error_code(), n);
            },
            token, buffers);
    }

    void shutdown(asio::socket_base::shutdown_type, error_code& ec) {
        ec = shared_->serverClosed ? error_code(asio::error::bad_descriptor) : error_code();
        shared_->serverEnded = true;
    }

    void close(error_code& ec) {
        ec = {};
        shared_->serverClosed = shared_->serverEnded = true;
        shared_->abort();
    }

private:
    std::shared_ptr<detail::Shared> shared_;
};

// The client's end, driven by the target between polls of the io_context.
class MemoryClient {
public:
    explicit MemoryClient(std::shared_ptr<detail::Shared> shared) : shared_(std::move(shared)) {}
    MemoryClient(const MemoryClient&) = delete;
    MemoryClient& operator=(const MemoryClient&) = delete;
    // Whatever is still waiting on the server's end holds the server's
    // coroutine, which holds the shared state: let go of both.
    ~MemoryClient() {
        shared_->read.drop();
        shared_->wait.drop();
    }

    // Whether the bytes were taken: not once the server has closed.
    bool send(std::string_view bytes) {
        if (shared_->serverClosed) return false;
        shared_->toServer.append(bytes);
        shared_->settle();
        return true;
    }

    void endSending() {
        shared_->clientEnded = true;
        shared_->settle();
    }

    const std::string& received() const { return shared_->toClient; }
    // Whether an operation of the server's still waits, which nothing can
    // end once the client has ended its side and everything was read.
    bool serverWaiting() const { return static_cast<bool>(shared_->read) || static_cast<bool>(shared_->wait); }

private:
    std::shared_ptr<detail::Shared> shared_;
};

struct MemoryPair {
    MemoryStream server;
    MemoryClient client;
};

inline MemoryPair memoryPair(asio::any_io_executor executor) {
    auto shared = std::make_shared<detail::Shared>(std::move(executor));
    return MemoryPair{MemoryStream(shared), MemoryClient(shared)};
}

}  // namespace qelva::fuzzing
