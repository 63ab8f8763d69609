#pragma once

// One connection's request loop, generic over the stream so that the same code
// serves TCP clients and, in the fuzz target, a local socket pair.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/http/message.h"
#include "internal/http/net.h"
#include "internal/http/path.h"
#include "internal/http/server.h"

namespace qelva::http {

namespace detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

// The request line and the header fields together may take this many bytes.
inline constexpr std::size_t kHeadLimit = 1'048'576 + 4'096;
// What the server reads and drops of a body that the handler left unread
// before it gives up on keeping the connection.
inline constexpr std::uint64_t kMaxDiscard = 262'144;
inline constexpr std::size_t kReadSize = 64 * 1024;
inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Beast's own request_parser keeps fields in storage with 16-bit offsets and
// throws on a field over ~64 KiB; this parser keeps them in plain strings and
// hands body bytes out as views into the read buffer, without a copy.
class RequestParser final : public beast::http::basic_parser<true> {
public:
    RequestParser() {
        // The server enforces its own exact limit on the head; the body has none.
        header_limit(std::numeric_limits<std::uint32_t>::max());
        body_limit(std::numeric_limits<std::uint64_t>::max());
    }

    std::string method;
    std::string target;
    int version = 11;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string_view piece;  // body bytes delivered by the last put()

private:
    void on_request_impl(beast::http::verb, beast::string_view methodText, beast::string_view targetText,
                         int versionNumber, error_code&) override {
        method.assign(methodText.data(), methodText.size());
        target.assign(targetText.data(), targetText.size());
        version = versionNumber;
    }
    void on_response_impl(int, beast::string_view, int, error_code&) override {}
    void on_field_impl(beast::http::field, beast::string_view name, beast::string_view value, error_code&) override {
        fields.emplace_back(std::string(name), std::string(value));
    }
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(beast::string_view body, error_code&) override {
        piece = std::string_view(body.data(), body.size());
        return body.size();
    }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
        piece = std::string_view(body.data(), body.size());
        return body.size();
    }
    void on_finish_impl(error_code&) override {}
};

// A reply written byte for byte, without Date or Content-Length, for requests
// that never reach a handler. The connection closes after it.
struct FixedReply {
    std::string_view status;  // after "HTTP/1.1 "
    std::string_view body;
};

inline constexpr FixedReply kBadRequest{"400 Bad Request", "400 Bad Request"};
inline constexpr FixedReply kMissingHost{"400 Bad Request: missing required Host header",
                                         "400 Bad Request: missing required Host header"};
inline constexpr FixedReply kMalformedHost{"400 Bad Request: malformed Host header",
                                           "400 Bad Request: malformed Host header"};
inline constexpr FixedReply kHeadTooLarge{"431 Request Header Fields Too Large",
                                          "431 Request Header Fields Too Large"};
inline constexpr FixedReply kBadEncoding{"501 Not Implemented", "Unsupported transfer encoding"};
inline constexpr FixedReply kBadVersion{"505 HTTP Version Not Supported: unsupported protocol version",
                                        "505 HTTP Version Not Supported: unsupported protocol version"};

// Bytes a Host value may hold: those of a URI host (names, IPv4, bracketed
// IPv6 with zone) and an optional port. An empty value is allowed.
inline bool validHost(std::string_view host) {
    for (const char c : host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        std::string_view("!$%&'()*+,-.:;=[]_~").find(c) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

// Text for a failed write, naming both ends of the connection when it has them.
template <class Stream>
std::string describeWriteError(Stream& stream, const std::string& reason) {
    std::string where;
    if constexpr (requires { stream.local_endpoint().address(); }) {
        error_code ignored;
        where = " " + net::endpointText(stream.local_endpoint(ignored)) + "->" +
                net::endpointText(stream.remote_endpoint(ignored));
    }
    return "write tcp" + where + ": write: " + reason;
}

template <class Stream>
class Connection final : public Exchange {
public:
    Connection(Stream stream, const Handler& handler, ServerOptions options,
               std::string (*describe)(const error_code&))
        : stream_(std::move(stream)), handler_(handler), options_(options), describe_(describe) {}

    asio::awaitable<void> run() {
        for (;;) {
            parser_.emplace();
            continueAsked_ = false;
            continueOwed_ = false;
            bodyFailed_ = false;

            const HeadResult head = co_await readHead();
            if (head.closed) break;
            if (head.reply) {
                co_await sendFixed(*head.reply);
                break;
            }

            RequestParser& parser = *parser_;
            if (const FixedReply* refusal = checkHeader(parser)) {
                co_await sendFixed(*refusal);
                break;
            }
            std::optional<Target> target = parseTarget(parser.method, parser.target);
            if (!target) {
                co_await sendFixed(kBadRequest);
                break;
            }

            const bool keepAlive = parser.keep_alive();
            ResponseWriter::Shape shape{
                .version = parser.version == 10 ? 10 : 11,
                .head = parser.method == "HEAD",
                .clientWantsClose = !keepAlive,
                .keepAlive10 = parser.version == 10 && keepAlive,
            };
            Request request(RequestLine{std::move(parser.method), std::move(parser.target),
                                        std::move(target->path), std::move(target->query), shape.version},
                            std::move(parser.fields), *this);
            ResponseWriter writer(*this, shape);

            bool expectationFailed = false;
            if (const std::string* expect = request.Header("Expect")) {
                if (!equalsIgnoringCase(*expect, "100-continue")) {
                    expectationFailed = true;
                } else if (shape.version == 11 && hasBody(parser)) {
                    continueAsked_ = continueOwed_ = true;
                }
            }

            if (expectationFailed) {
                writer.CloseAfterReply();
                writer.WriteHeader(417);
            } else {
                co_await handler_(writer, request);
            }
            // A reply that could not be delivered leaves nothing to keep open.
            if (const Status undelivered = co_await writer.finish()) break;
            if (writer.closing()) {
                co_await closeGracefully();
                co_return;
            }
            // A connection that once carried a huge head need not keep its buffer.
            if (buffer_.capacity() > 4 * kReadSize && buffer_.size() < kReadSize) buffer_.shrink_to_fit();
        }
        error_code ignored;
        stream_.close(ignored);
    }

private:
    struct HeadResult {
        bool closed = false;                 // the client went away (or sent nothing)
        const FixedReply* reply = nullptr;   // refuse with this reply
    };

    // Reads the request line and header fields into the parser, counting their
    // bytes exactly: Beast consumes only whole lines, so bytes consumed plus
    // bytes still buffered is the head's length so far.
    asio::awaitable<HeadResult> readHead() {
        std::size_t consumed = 0;
        std::size_t scanned = 0;
        bool lineChecked = false;
        for (;;) {
            if (!lineChecked && buffer_.size() > 0) {
                const auto data = buffer_.data();
                char* bytes = static_cast<char*>(data.data());
                const std::string_view view(bytes, data.size());
                const std::size_t newline = view.find('\n', scanned);
                if (newline == std::string_view::npos) {
                    scanned = view.size();
                    if (view.size() > kHeadLimit) co_return HeadResult{false, &kHeadTooLarge};
                } else {
                    lineChecked = true;
                    if (const FixedReply* refusal = checkVersion(bytes, newline)) {
                        co_return HeadResult{false, refusal};
                    }
                }
            }
            if (lineChecked && buffer_.size() > 0) {
                error_code ec;
                const std::size_t used = parser_->put(buffer_.data(), ec);
                consumed += used;
                buffer_.consume(used);
                if (parser_->is_header_done()) {
                    if (consumed > kHeadLimit) co_return HeadResult{false, &kHeadTooLarge};
                    co_return HeadResult{false, nullptr};
                }
                if (ec && ec != beast::http::error::need_more) {
                    // Beast refuses a second Transfer-Encoding field, or one
                    // beside Content-Length: both are codings this server does
                    // not take.
                    co_return HeadResult{false, ec == beast::http::error::bad_transfer_encoding ? &kBadEncoding
                                                                                                : &kBadRequest};
                }
                if (consumed + buffer_.size() > kHeadLimit) co_return HeadResult{false, &kHeadTooLarge};
            }
            auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(kReadSize),
                                                            asio::as_tuple(asio::use_awaitable));
            buffer_.commit(n);
            if (ec) {
                // A request cut short is answered (the client may still read);
                // a connection closed between requests simply ends.
                if (ec == asio::error::eof && consumed + buffer_.size() > 0) {
                    co_return HeadResult{false, &kBadRequest};
                }
                co_return HeadResult{true, nullptr};
            }
        }
    }

    // Beast takes only HTTP/1.0 and 1.1 and calls every other version
    // malformed. A well-formed version of another major gets its own reply;
    // HTTP/1.2 and later minors are served as 1.1, so the line is rewritten
    // in place before Beast sees it.
    static const FixedReply* checkVersion(char* line, std::size_t newline) {
        std::size_t end = newline;
        if (end > 0 && line[end - 1] == '\r') --end;
        const std::string_view text(line, end);
        const std::size_t space = text.rfind(' ');
        if (space == std::string_view::npos) return nullptr;
        const std::string_view version = text.substr(space + 1);
        const auto digit = [](char c) { return c >= '0' && c <= '9'; };
        if (version.size() != 8 || !version.starts_with("HTTP/") || !digit(version[5]) || version[6] != '.' ||
            !digit(version[7])) {
            return nullptr;
        }
        if (version[5] != '1') return &kBadVersion;
        if (version[7] > '1') line[space + 1 + 7] = '1';
        return nullptr;
    }

    static const FixedReply* checkHeader(const RequestParser& parser) {
        std::size_t hosts = 0;
        const std::string* host = nullptr;
        std::size_t codings = 0;
        const std::string* coding = nullptr;
        for (const auto& [name, value] : parser.fields) {
            if (equalsIgnoringCase(name, "Host")) {
                ++hosts;
                host = &value;
            } else if (equalsIgnoringCase(name, "Transfer-Encoding")) {
                ++codings;
                coding = &value;
            }
        }
        if (hosts == 0 && parser.version >= 11 && parser.method != "CONNECT") return &kMissingHost;
        if (hosts > 1 || (host && !validHost(*host))) return &kMalformedHost;
        // Beast reads a coding it does not know as "no body" and would parse
        // the body as the next request; only a single "chunked" is taken.
        if (codings > 1 || (coding && !equalsIgnoringCase(*coding, "chunked"))) return &kBadEncoding;
        return nullptr;
    }

    // Right after the header, the parser is done at once unless a body follows.
    static bool hasBody(const RequestParser& parser) { return !parser.is_done(); }

    asio::awaitable<BodyPiece> readBody() override {
        if (bodyFailed_) co_return BodyPiece::failed("request body unreadable");
        if (parser_->is_done()) co_return BodyPiece::finished();
        if (continueOwed_) {
            // The client waits for this before it sends the body, so it goes
            // out only when the handler asks for the body.
            continueOwed_ = false;
            std::vector<std::string_view> interim{kContinue};
            const Status sent = co_await send(std::move(interim));
            if (sent) {
                bodyFailed_ = true;
                co_return BodyPiece::failed(sent->text);
            }
        }
        for (;;) {
            if (buffer_.size() > 0) {
                error_code ec;
                parser_->piece = {};
                const std::size_t used = parser_->put(buffer_.data(), ec);
                // The view stays valid: consume() moves no bytes, only the next
                // prepare() may.
                buffer_.consume(used);
                if (ec && ec != beast::http::error::need_more) {
                    bodyFailed_ = true;
                    co_return BodyPiece::failed("malformed request body");
                }
                if (!parser_->piece.empty()) co_return BodyPiece::bytes(parser_->piece);
                if (parser_->is_done()) co_return BodyPiece::finished();
                if (!ec) continue;
            }
            auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(kReadSize),
                                                            asio::as_tuple(asio::use_awaitable));
            buffer_.commit(n);
            if (ec) {
                bodyFailed_ = true;
                co_return BodyPiece::failed("request body cut short");
            }
        }
    }

    asio::awaitable<bool> settleBody() override {
        if (bodyFailed_) co_return true;
        if (parser_->is_done()) co_return false;
        // The client was told to wait for "100 Continue" before sending the
        // body; the next bytes may or may not be that body, so they cannot be
        // read as the next request.
        if (continueAsked_) co_return true;
        std::uint64_t dropped = 0;
        for (;;) {
            const BodyPiece piece = co_await readBody();
            if (piece.error) co_return true;
            if (piece.end) co_return false;
            dropped += piece.data.size();
            if (dropped > kMaxDiscard) co_return true;
        }
    }

    asio::awaitable<Status> send(std::vector<std::string_view> pieces) override {
        std::vector<asio::const_buffer> buffers;
        buffers.reserve(pieces.size());
        for (const std::string_view piece : pieces) {
            if (!piece.empty()) buffers.emplace_back(piece.data(), piece.size());
        }
        auto [ec, n] = co_await asio::async_write(stream_, buffers, asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) co_return Error{describeWriteError(stream_, describe_(ec))};
        co_return std::nullopt;
    }

    asio::awaitable<void> sendFixed(const FixedReply& reply) {
        std::string bytes;
        bytes.reserve(128 + reply.status.size() + reply.body.size());
        bytes += "HTTP/1.1 ";
        bytes += reply.status;
        bytes += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
        bytes += reply.body;
        std::vector<std::string_view> pieces{bytes};
        if (!co_await send(std::move(pieces))) co_await closeGracefully();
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
    beast::flat_buffer buffer_;
    std::optional<RequestParser> parser_;
    bool continueAsked_ = false;  // the request has "Expect: 100-continue" and a body
    bool continueOwed_ = false;   // "100 Continue" goes out when the body is first read
    bool bodyFailed_ = false;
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
