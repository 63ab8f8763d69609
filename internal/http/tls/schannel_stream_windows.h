#pragma once

// TLS over a TCP socket through the system's SChannel, for the Windows build:
// an Asio stream (async_read_some, async_write_some, async_wait, shutdown,
// close) so that the connection loop runs over it as it runs over a plain
// socket. The SChannel handles live in tls_windows.cpp; nothing here
// needs the Windows headers.

#include <boost/asio/append.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>

#include "internal/http/tls/tls.h"
#include "internal/error/error.h"

namespace qelva::http::tls {

// One connection's SChannel context and its record buffers (defined in the
// .cpp): what the stream's operations drive.
class Session;

namespace detail {
struct Step {
    enum Kind { Read, Send, Done } kind;
    boost::system::error_code ec;
};
}  // namespace detail

class SchannelStream {
public:
    using tcp = boost::asio::ip::tcp;
    using executor_type = tcp::socket::executor_type;
    using error_code = boost::system::error_code;

    SchannelStream(tcp::socket socket, std::shared_ptr<const Credentials> credentials);
    SchannelStream(SchannelStream&&) noexcept;
    SchannelStream& operator=(SchannelStream&&) noexcept;
    ~SchannelStream();

    executor_type get_executor() { return socket_.get_executor(); }
    tcp::socket& next_layer() { return socket_; }
    tcp::endpoint local_endpoint() const { return socket_.local_endpoint(); }
    tcp::endpoint local_endpoint(error_code& ec) const { return socket_.local_endpoint(ec); }
    tcp::endpoint remote_endpoint(error_code& ec) const { return socket_.remote_endpoint(ec); }

    // The server's side of the handshake, with the client's certificate
    // checked when the credentials require one. Signature void(error_code).
    template <class Token>
    auto async_handshake(Token&& token) {
        return boost::asio::async_compose<Token, void(error_code)>(HandshakeOp{this}, token, socket_);
    }

    // Signature void(error_code, std::size_t); end of file when the client
    // closes the TLS session or the connection.
    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(error_code, std::size_t)>(ReadOp<MutableBuffers>{this, buffers},
                                                                               token, socket_);
    }

    // Sends one record of at most the session's record size; the count is of
    // plaintext bytes taken.
    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(error_code, std::size_t)>(WriteOp<ConstBuffers>{this, buffers},
                                                                               token, socket_);
    }

    // Ready to read when decrypted or undecrypted bytes are already held;
    // otherwise the buffers go back to the heap and the socket is waited on,
    // so that a connection at rest holds no record buffer.
    template <class Token>
    auto async_wait(boost::asio::socket_base::wait_type type, Token&& token) {
        return boost::asio::async_compose<Token, void(error_code)>(WaitOp{this, type}, token, socket_);
    }

    // Sends the TLS close alert if the socket takes it at once, then shuts
    // down the socket's `what` side. Never blocks.
    void shutdown(boost::asio::socket_base::shutdown_type what, error_code& ec);
    void close(error_code& ec);

    // Bytes held for this connection beyond the socket: record buffers and
    // decrypted bytes not yet read (for the idle-memory benchmark and tests).
    std::size_t bufferedCapacity() const;
    // Why the client's certificate was refused, when the handshake failed for
    // that; empty otherwise.
    std::string refusal() const;
    // Whether the client sent anything at all (a port probe sends nothing).
    bool receivedAny() const;
    // The client's certificate, verified; none when none was asked for.
    const ClientIdentity* client() const;

private:
    // What the operations ask of the session; the session is never touched by
    // two operations at once (one read and one write may be outstanding, as
    // on a socket, and they use separate buffers).
    detail::Step handshakeStep();
    void received(std::size_t n);
    std::span<std::uint8_t> receiveSpace();
    detail::Step readStep();
    std::span<const std::uint8_t> plaintext() const;
    void consume(std::size_t n);
    std::span<std::uint8_t> sealSpace(std::size_t& limit);
    detail::Step seal(std::size_t n);
    boost::asio::const_buffer pendingHandshake() const;
    void handshakeSent();
    boost::asio::const_buffer pendingRecord() const;
    void recordSent();
    bool holdsInput() const;
    void releaseIdleBuffers();
    // The TLS close alert, once, if the session is up and the socket takes it at once.
    void sendCloseAlert();

    struct HandshakeOp {
        SchannelStream* self;
        enum { Start, Reading, Sending, Posted } state = Start;
        template <class Op>
        void operator()(Op& op, error_code ec = {}, std::size_t n = 0) {
            switch (state) {
                case Start: break;
                case Posted: return op.complete(ec);
                case Reading:
                    if (ec) return op.complete(ec);
                    self->received(n);
                    break;
                case Sending:
                    if (ec) return op.complete(ec);
                    self->handshakeSent();
                    break;
            }
            const detail::Step step = self->handshakeStep();
            if (step.kind == detail::Step::Read) {
                const auto space = self->receiveSpace();
                if (space.empty()) return finish(op, boost::asio::error::message_size);
                state = Reading;
                self->socket_.async_read_some(boost::asio::buffer(space.data(), space.size()), std::move(op));
            } else if (step.kind == detail::Step::Send) {
                state = Sending;
                boost::asio::async_write(self->socket_, self->pendingHandshake(), std::move(op));
            } else {
                finish(op, step.ec);
            }
        }
        template <class Op>
        void finish(Op& op, error_code ec) {
            if (state != Start) return op.complete(ec);
            state = Posted;
            boost::asio::post(self->socket_.get_executor(), boost::asio::append(std::move(op), ec, 0));
        }
    };

    template <class MutableBuffers>
    struct ReadOp {
        SchannelStream* self;
        MutableBuffers buffers;
        enum { Start, Waiting, Reading, Sending, Posted } state = Start;
        template <class Op>
        void operator()(Op& op, error_code ec = {}, std::size_t n = 0) {
            switch (state) {
                case Start:
                    if (boost::asio::buffer_size(buffers) == 0) return finish(op, {}, 0);
                    break;
                case Posted: return op.complete(ec, n);
                case Waiting:
                    if (ec) return op.complete(ec, 0);
                    break;
                case Reading:
                    if (ec) return op.complete(ec, 0);
                    self->received(n);
                    break;
                case Sending:
                    if (ec) return op.complete(ec, 0);
                    self->handshakeSent();
                    break;
            }
            const detail::Step step = self->readStep();
            if (step.kind == detail::Step::Read) {
                if (state == Start && !self->holdsInput()) {
                    // Nothing held: wait for the client without a buffer.
                    self->releaseIdleBuffers();
                    state = Waiting;
                    self->socket_.async_wait(boost::asio::socket_base::wait_read, std::move(op));
                    return;
                }
                const auto space = self->receiveSpace();
                if (space.empty()) return finish(op, boost::asio::error::message_size, 0);
                state = Reading;
                self->socket_.async_read_some(boost::asio::buffer(space.data(), space.size()), std::move(op));
            } else if (step.kind == detail::Step::Send) {
                // An answer the session owes the client (a TLS 1.3 key
                // update) goes out before more is read.
                state = Sending;
                boost::asio::async_write(self->socket_, self->pendingHandshake(), std::move(op));
            } else if (step.ec) {
                finish(op, step.ec, 0);
            } else {
                const auto plain = self->plaintext();
                const std::size_t copied =
                    boost::asio::buffer_copy(buffers, boost::asio::buffer(plain.data(), plain.size()));
                self->consume(copied);
                finish(op, {}, copied);
            }
        }
        template <class Op>
        void finish(Op& op, error_code ec, std::size_t n) {
            if (state != Start) return op.complete(ec, n);
            state = Posted;
            boost::asio::post(self->socket_.get_executor(), boost::asio::append(std::move(op), ec, n));
        }
    };

    template <class ConstBuffers>
    struct WriteOp {
        SchannelStream* self;
        ConstBuffers buffers;
        std::size_t taken = 0;
        enum { Start, Sending, Posted } state = Start;
        template <class Op>
        void operator()(Op& op, error_code ec = {}, std::size_t n = 0) {
            (void)n;
            switch (state) {
                case Start: break;
                case Posted: return op.complete(ec, taken);
                case Sending:
                    if (ec) return op.complete(ec, 0);
                    self->recordSent();
                    return op.complete({}, taken);
            }
            if (boost::asio::buffer_size(buffers) == 0) return post(op, {});
            std::size_t limit = 0;
            const auto space = self->sealSpace(limit);
            taken = boost::asio::buffer_copy(boost::asio::buffer(space.data(), limit), buffers);
            const detail::Step step = self->seal(taken);
            if (step.ec) return post(op, step.ec);
            state = Sending;
            boost::asio::async_write(self->socket_, self->pendingRecord(), std::move(op));
        }
        template <class Op>
        void post(Op& op, error_code ec) {
            if (ec) taken = 0;
            state = Posted;
            boost::asio::post(self->socket_.get_executor(), boost::asio::append(std::move(op), ec, taken));
        }
    };

    struct WaitOp {
        SchannelStream* self;
        boost::asio::socket_base::wait_type type;
        enum { Start, Waiting, Posted } state = Start;
        template <class Op>
        void operator()(Op& op, error_code ec = {}, std::size_t = 0) {
            if (state != Start) return op.complete(ec);
            if (type == boost::asio::socket_base::wait_read && self->holdsInput()) {
                state = Posted;
                boost::asio::post(self->socket_.get_executor(), boost::asio::append(std::move(op), error_code{}, 0));
                return;
            }
            if (type == boost::asio::socket_base::wait_read) self->releaseIdleBuffers();
            state = Waiting;
            self->socket_.async_wait(type, std::move(op));
        }
    };

    tcp::socket socket_;
    std::unique_ptr<Session> session_;
};

}  // namespace qelva::http::tls
