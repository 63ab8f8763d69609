#pragma once

// One connection's request loop, generic over the stream so that the same code
// serves TCP clients and, in the fuzz target, a local socket pair.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "internal/http/message.h"
#include "internal/http/net.h"
#include "internal/http/path.h"
#include "internal/http/reply_plan.h"
#include "internal/http/request_parser.h"
#include "internal/http/server.h"
#include "internal/sys/memory.h"

namespace qelva::http {

namespace detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

inline constexpr std::size_t kReadSize = 64 * 1024;
inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// A reply written byte for byte, without Date or Content-Length, for requests
// that never reach a handler. The connection closes after it.
struct FixedReply {
    std::string_view status;  // after "HTTP/1.1 "
    std::string_view body;
};

inline constexpr FixedReply kBadRequest{"400 Bad Request", "400 Bad Request"};

inline const FixedReply& fixedReply(Refusal refusal) {
    static constexpr FixedReply kMissingHost{"400 Bad Request: missing required Host header",
                                             "400 Bad Request: missing required Host header"};
    static constexpr FixedReply kMalformedHost{"400 Bad Request: malformed Host header",
                                               "400 Bad Request: malformed Host header"};
    static constexpr FixedReply kHeadTooLarge{"431 Request Header Fields Too Large",
                                              "431 Request Header Fields Too Large"};
    static constexpr FixedReply kBadEncoding{"501 Not Implemented", "Unsupported transfer encoding"};
    static constexpr FixedReply kBadVersion{"505 HTTP Version Not Supported: unsupported protocol version",
                                            "505 HTTP Version Not Supported: unsupported protocol version"};
    switch (refusal) {
        case Refusal::MissingHost: return kMissingHost;
        case Refusal::MalformedHost: return kMalformedHost;
        case Refusal::HeadTooLarge: return kHeadTooLarge;
        case Refusal::BadEncoding: return kBadEncoding;
        case Refusal::BadVersion: return kBadVersion;
        case Refusal::BadRequest: break;
    }
    return kBadRequest;
}

// "127.0.0.1:8080->127.0.0.1:54321", the connection's two ends as they were
// when it was accepted (a reset peer no longer has a remote end to ask for);
// empty for a stream without addresses.
template <class Stream>
std::string describeEnds(Stream& stream) {
    if constexpr (requires { stream.local_endpoint().address(); }) {
        error_code local, remote;
        const auto here = stream.local_endpoint(local);
        const auto there = stream.remote_endpoint(remote);
        if (!local && !remote) return net::endpointText(here) + "->" + net::endpointText(there);
    }
    return std::string();
}

template <class Stream>
class Connection final : public Exchange {
public:
    Connection(Stream stream, const Handler& handler, ServerOptions options,
               std::string (*describe)(const error_code&))
        : stream_(std::move(stream)), handler_(handler), options_(options), describe_(describe),
          ends_(describeEnds(stream_)) {}

    asio::awaitable<void> run() {
        for (;;) {
            HeadParser parser;
            const std::optional<Refusal> refused = co_await readHead(parser);
            if (parser.status() != HeadParser::Status::Done && !refused) break;  // the client went away
            if (refused) {
                co_await sendFixed(fixedReply(*refused));
                co_return;
            }

            // The head's bytes now live in the parsed head alone: a buffer
            // grown to hold a huge one is not kept as well while the request
            // runs, nor is what the allocator would keep of it and of the
            // fields' own growth (a client pays a huge head for each trim).
            if (buffer_.capacity() > 4 * kReadSize && buffer_.size() < kReadSize) buffer_.shrink_to_fit();
            if (parser.taken() > 4 * kReadSize) sys::ReleaseFreeMemory();

            RequestHead& head = parser.head();
            const std::optional<Target> target = parseTarget(head.method, head.target);
            if (!target) {
                co_await sendFixed(kBadRequest);
                co_return;
            }
            const ResponseWriter::Shape shape{.version = head.version, .head = head.method == "HEAD"};
            decoder_ = BodyDecoder(head.framing, head.contentLength);
            facts_ = ReplyFacts{};
            facts_.version = head.version;
            facts_.closeToken = head.closeToken;
            facts_.keepAliveToken = head.keepAliveToken;
            facts_.chunked = head.framing == Framing::Chunked;
            unusedTail_ = 0;
            stopped_ = false;
            bodyFailed_ = false;
            continueOwed_ = false;

            bool expectationFailed = false;
            if (const auto expect = head.fields.find("Expect")) {
                if (!equalsIgnoringCase(*expect, "100-continue")) {
                    expectationFailed = true;
                } else if (head.version == 11 && !decoder_.done()) {
                    facts_.continueAsked = continueOwed_ = true;
                }
            }

            Request request(std::move(head), *target, *this, peer(), client());
            ResponseWriter writer(*this, shape);
            if (expectationFailed) {
                writer.CloseAfterReply();
                writer.WriteHeader(417);
            } else {
                co_await handler_(writer, request);
            }
            // A reply that could not be delivered leaves nothing to keep open.
            if (const Result<> delivered = co_await writer.finish(); !delivered) break;
            if (writer.closing()) {
                co_await closeGracefully();
                co_return;
            }
            // A connection at rest holds no buffer; one that carried a huge
            // head does not keep it either.
            if (buffer_.size() == 0 ||
                (buffer_.capacity() > 4 * kReadSize && buffer_.size() < kReadSize)) {
                buffer_.shrink_to_fit();
            }
        }
        error_code ignored;
        stream_.close(ignored);
    }

private:
    std::string_view pending() const {
        const auto data = buffer_.data();
        return std::string_view(static_cast<const char*>(data.data()), data.size());
    }

    // Reads until the parser has the whole head or refuses it. Nothing is
    // returned and the parser is not done when the connection ended first
    // between requests; a request cut short is refused.
    asio::awaitable<std::optional<Refusal>> readHead(HeadParser& parser) {
        for (;;) {
            if (buffer_.size() > 0) {
                buffer_.consume(parser.feed(pending()));
                if (parser.status() == HeadParser::Status::Done) co_return std::nullopt;
                if (parser.status() == HeadParser::Status::Refused) co_return parser.refusal();
            } else if (net::kWaitBeforeIdleRead && !parser.started()) {
                // Between requests, for as long as the client likes (or the
                // idle timeout allows).
                const error_code ec = co_await waitReadable();
                if (ec) co_return std::nullopt;
            }
            auto [ec, n] = co_await readSome(buffer_.prepare(kReadSize));
            buffer_.commit(n);
            if (ec) {
                // A request cut short is answered (the client may still read);
                // a connection closed between requests simply ends.
                if (ec == asio::error::eof && parser.started()) co_return Refusal::BadRequest;
                co_return std::nullopt;
            }
        }
    }

    // The next piece of the body from the buffer or the stream.
    // With `announced`, a piece of control bytes alone comes back empty
    // before anything more is waited for, so that the caller can weigh what a
    // size line announced.
    asio::awaitable<BodyPiece> nextPiece(bool announced = false) {
        if (bodyFailed_) co_return BodyPiece::failed("request body unreadable");
        for (;;) {
            if (decoder_.done()) co_return BodyPiece::finished();
            if (buffer_.size() > 0) {
                const BodyDecoder::Step step = decoder_.feed(pending());
                // The view stays valid: consume() moves no bytes, only the next
                // prepare() may.
                buffer_.consume(step.used);
                if (decoder_.failed()) {
                    bodyFailed_ = true;
                    co_return BodyPiece::failed("malformed request body");
                }
                if (!step.data.empty()) co_return BodyPiece::bytes(step.data);
                if (buffer_.size() > 0 || decoder_.done()) continue;
                if (announced && step.used > 0) co_return BodyPiece::bytes({});
            }
            auto [ec, n] = co_await readSome(buffer_.prepare(kReadSize));
            buffer_.commit(n);
            if (ec) {
                bodyFailed_ = true;
                co_return BodyPiece::failed("request body cut short");
            }
        }
    }

    asio::awaitable<BodyPiece> readBody() override {
        if (stopped_) co_return BodyPiece::failed("the handler stopped reading the body");
        if (continueOwed_ && !decoder_.done()) {
            // The client waits for this before it sends the body, so it goes
            // out only when the handler asks for the body.
            continueOwed_ = false;
            std::vector<std::string_view> interim{kContinue};
            const Result<> sent = co_await send(std::move(interim));
            if (!sent) {
                bodyFailed_ = true;
                co_return BodyPiece::failed(sent.error().text);
            }
        }
        co_return co_await nextPiece();
    }

    void stopReading(std::size_t unusedTail) override {
        stopped_ = true;
        unusedTail_ += unusedTail;
    }

    asio::awaitable<ReplyPlan> beginReply(bool lengthKnown, bool handlerCloses) override {
        ReplyFacts facts = facts_;
        facts.lengthKnown = lengthKnown;
        facts.handlerCloses = handlerCloses;
        if (bodyFailed_) {
            facts.body = BodyLeft::Unreadable;
        } else if (!decoder_.done() || unusedTail_ > 0) {
            facts.body = BodyLeft::Some;
            // Held at the largest count rather than wrapped by the largest chunk size.
            const std::uint64_t announced = decoder_.remainingAtLeast();
            facts.unread = announced > std::numeric_limits<std::uint64_t>::max() - unusedTail_
                               ? std::numeric_limits<std::uint64_t>::max()
                               : unusedTail_ + announced;
        }
        ReplyPlan plan = http::planReply(facts);
        if (plan.after == After::Discard) {
            // The handler's unused bytes were read already; they count all the same.
            facts.discarded = co_await discardRest(kMaxDiscard - unusedTail_);
            plan = http::planReply(facts);
        }
        co_return plan;
    }

    // Reads and drops the rest of the body; whether it ended within `budget`.
    asio::awaitable<bool> discardRest(std::uint64_t budget) {
        std::uint64_t dropped = 0;
        for (;;) {
            // A chunk announced longer than the budget allows ends it at once:
            // a client that holds the chunk back until it sees the reply would
            // otherwise wait for ever on a server that waits for the chunk.
            // The loop keeps dropped <= budget, so the difference cannot wrap
            // where a sum with the largest chunk size would.
            if (decoder_.remainingAtLeast() > budget - dropped) co_return false;
            const BodyPiece piece = co_await nextPiece(true);
            if (piece.error) co_return false;
            if (piece.end) co_return true;
            dropped += piece.data.size();
            if (dropped > budget) co_return false;
        }
    }

    asio::awaitable<Result<>> send(std::vector<std::string_view> pieces) override {
        std::vector<asio::const_buffer> buffers;
        buffers.reserve(pieces.size());
        for (const std::string_view piece : pieces) {
            if (!piece.empty()) buffers.emplace_back(piece.data(), piece.size());
        }
        const error_code ec = co_await writeAll(std::move(buffers));
        if (ec) {
            std::string text = "write tcp";
            if (!ends_.empty()) text += " " + ends_;
            co_return Error{text + ": write: " + describe_(ec)};
        }
        co_return Result<>{};
    }

    asio::awaitable<void> sendFixed(const FixedReply& reply) {
        std::string bytes;
        bytes.reserve(128 + reply.status.size() + reply.body.size());
        bytes += "HTTP/1.1 ";
        bytes += reply.status;
        bytes += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
        bytes += reply.body;
        std::vector<std::string_view> pieces{bytes};
        if (co_await send(std::move(pieces))) co_await closeGracefully();
    }

    // Closing while the client is still sending would make it see a reset
    // instead of the reply: end our side first, then drain what arrives for a
    // short while.
    asio::awaitable<void> closeGracefully() {
        using namespace asio::experimental::awaitable_operators;
        error_code ignored;
        stream_.shutdown(asio::socket_base::shutdown_send, ignored);
        if (options_.linger.count() > 0) {
            asio::steady_timer timer(stream_.get_executor(), options_.linger);
            co_await (drain() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        }
        stream_.close(ignored);
    }

    bool idleBounded() const { return options_.idleTimeout.count() > 0; }

    // A wait on the client that moved no byte for the idle timeout ends
    // the connection: nothing more is read or sent on it.
    template <class Wait>
    asio::awaitable<std::optional<typename Wait::value_type>> bounded(Wait wait) {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(stream_.get_executor(), options_.idleTimeout);
        auto idle = timer.async_wait(asio::as_tuple(asio::use_awaitable));
        auto first = co_await (std::move(wait) || std::move(idle));
        if (first.index() == 0) co_return std::get<0>(std::move(first));
        idled_ = true;
        co_return std::nullopt;
    }

    asio::awaitable<error_code> waitReadable() {
        auto wait = stream_.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
        if (!idleBounded()) co_return std::get<0>(co_await std::move(wait));
        if (idled_) co_return asio::error::timed_out;
        const auto done = co_await bounded(std::move(wait));
        co_return done ? std::get<0>(*done) : error_code(asio::error::timed_out);
    }

    asio::awaitable<std::tuple<error_code, std::size_t>> readSome(asio::mutable_buffer into) {
        auto read = stream_.async_read_some(into, asio::as_tuple(asio::use_awaitable));
        if (!idleBounded()) co_return co_await std::move(read);
        if (idled_) co_return std::tuple<error_code, std::size_t>(asio::error::timed_out, 0);
        const auto done = co_await bounded(std::move(read));
        co_return done ? *done : std::tuple<error_code, std::size_t>(asio::error::timed_out, 0);
    }

    // With the idle timeout, piece by piece: a client that takes a large
    // reply slowly is moving bytes, one that takes none is idle.
    asio::awaitable<error_code> writeAll(std::vector<asio::const_buffer> buffers) {
        if (!idleBounded()) {
            auto [ec, n] = co_await asio::async_write(stream_, buffers, asio::as_tuple(asio::use_awaitable));
            (void)n;
            co_return ec;
        }
        beast::buffers_suffix<std::vector<asio::const_buffer>> rest(std::move(buffers));
        while (asio::buffer_size(rest) > 0) {
            if (idled_) co_return asio::error::timed_out;
            auto write = stream_.async_write_some(rest, asio::as_tuple(asio::use_awaitable));
            const auto done = co_await bounded(std::move(write));
            if (!done) co_return asio::error::timed_out;
            const auto [ec, n] = *done;
            if (ec) co_return ec;
            rest.consume(n);
        }
        co_return error_code();
    }

    // The client's certificate, where the stream has one.
    const ClientIdentity* client() const {
        if constexpr (requires { stream_.client(); }) {
            return stream_.client();
        } else {
            return nullptr;
        }
    }

    // The client's end, "address:port", from the ends recorded at accept.
    std::string_view peer() const {
        const std::size_t arrow = ends_.find("->");
        return arrow == std::string::npos ? std::string_view() : std::string_view(ends_).substr(arrow + 2);
    }

    asio::awaitable<void> drain() {
        char scratch[4096];
        for (;;) {
            auto [ec, n] = co_await stream_.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
            (void)n;
            if (ec) co_return;
        }
    }

    Stream stream_;
    const Handler& handler_;
    ServerOptions options_;
    std::string (*describe_)(const error_code&);
    std::string ends_;
    beast::flat_buffer buffer_;
    BodyDecoder decoder_;
    ReplyFacts facts_;             // what the request says, for the reply's plan
    std::size_t unusedTail_ = 0;   // body bytes the handler took but did not use
    bool stopped_ = false;         // the handler read no further
    bool bodyFailed_ = false;
    bool continueOwed_ = false;    // "100 Continue" goes out when the body is first read
    bool idled_ = false;           // the client let the idle timeout pass
};

}  // namespace detail

// Serves one connection until it closes.
template <class Stream>
boost::asio::awaitable<void> serveConnection(Stream stream, const Handler& handler, ServerOptions options,
                                             std::string (*describe)(const boost::system::error_code&)) {
    detail::Connection<Stream> connection(std::move(stream), handler, options, describe);
    co_await connection.run();
}

}  // namespace qelva::http
