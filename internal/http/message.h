#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/http/path.h"
#include "internal/http/reply_plan.h"
#include "internal/http/request_parser.h"
#include "internal/error/error.h"

namespace qelva::http {

// The connection side of one request/reply exchange: where the request body
// comes from and where the reply's bytes go.
class Exchange {
public:
    struct BodyPiece {
        std::string_view data;  // valid until the next read; empty at the end
        bool end = false;       // the body has been read to its end
        std::optional<Error> error;  // the body could not be read; no more will come

        static BodyPiece bytes(std::string_view data) { return BodyPiece{data, false, std::nullopt}; }
        static BodyPiece finished() { return BodyPiece{{}, true, std::nullopt}; }
        static BodyPiece failed(std::string text) { return BodyPiece{{}, false, Error{std::move(text)}}; }
    };

    virtual boost::asio::awaitable<BodyPiece> readBody() = 0;

    // The handler reads no further; the last `unusedTail` bytes of the piece
    // it read last were not used and count as left unread.
    virtual void stopReading(std::size_t unusedTail) = 0;

    // Called once, just before the reply's head is written: what the head
    // says about the connection and whether it closes after the reply.
    // Reads and drops what the handler left of the body where the plan asks.
    virtual boost::asio::awaitable<ReplyPlan> beginReply(bool lengthKnown, bool handlerCloses) = 0;

    // Writes the bytes in order; an error's text names the connection.
    virtual boost::asio::awaitable<Result<>> send(std::vector<std::string_view> pieces) = 0;

protected:
    ~Exchange() = default;
};

// Who called, as the client's TLS certificate names it.
struct ClientIdentity {
    std::string subject;  // "CN=" and the subject's common name, as written in the certificate
    std::string sha256;   // the certificate's SHA-256 fingerprint, 64 lower-case hexadecimal digits
};

class Request {
public:
    // `target` holds views into `head.target`; `peer` and `client` outlive
    // the request.
    Request(RequestHead head, http::Target target, Exchange& exchange, std::string_view peer = {},
            const ClientIdentity* client = nullptr);

    const std::string& Method() const { return head_.method; }
    const std::string& Target() const { return head_.target; }
    // The path and query of the target, escaped as received; the path is
    // empty for "*" and authority targets, the query has no "?".
    std::string_view Path() const { return std::string_view(head_.target).substr(pathFrom_, pathSize_); }
    std::string_view Query() const { return std::string_view(head_.target).substr(queryFrom_, querySize_); }
    int Version() const { return head_.version; }
    // The client's address and port as "192.0.2.1:50000" or "[2001:db8::1]:50000"
    // (an IPv4 client of the dual-stack socket as IPv4); empty where the
    // connection has no addresses.
    std::string_view Peer() const { return peer_; }
    // The client's certificate, on a TLS connection that asked for one; none
    // otherwise.
    const ClientIdentity* Client() const { return client_; }

    // The first value of a header field, names compared without regard to case.
    std::optional<std::string_view> Header(std::string_view name) const { return head_.fields.find(name); }
    std::size_t HeaderCount(std::string_view name) const { return head_.fields.count(name); }
    const Fields& Headers() const { return head_.fields; }

    // The next piece of the body, as it arrives; handlers read until `end`.
    boost::asio::awaitable<Exchange::BodyPiece> ReadBody() { return exchange_.readBody(); }
    // The handler is done with the body before its end: the last `unusedTail`
    // bytes of the last piece read were not used. What is left unread is then
    // dropped by the server, up to a limit, or the connection closes.
    void StopReading(std::size_t unusedTail) { exchange_.stopReading(unusedTail); }

private:
    RequestHead head_;
    std::size_t pathFrom_ = 0, pathSize_ = 0, queryFrom_ = 0, querySize_ = 0;
    Exchange& exchange_;
    std::string_view peer_;
    const ClientIdentity* client_ = nullptr;
};

// Builds and sends one reply. A reply of up to kBufferedReply bytes is held
// until the handler returns and then sent with its Content-Length; a longer one
// streams (chunked on HTTP/1.1, delimited by closing the connection on 1.0).
class ResponseWriter {
public:
    static constexpr std::size_t kBufferedReply = 2048;

    struct Shape {
        int version = 11;   // of the request
        bool head = false;  // the request was HEAD: no body bytes go out
    };

    ResponseWriter(Exchange& exchange, Shape shape) : exchange_(exchange), shape_(shape) {}

    // Sets (replacing) a header field of the reply; no effect once the head is sent.
    void SetHeader(std::string name, std::string value);
    // Fixes the status; only the first call counts. A write without it means 200.
    void WriteHeader(int status);
    // Appends to the body. An error means the reply could not be delivered.
    boost::asio::awaitable<Result<>> Write(std::string_view data);
    // The connection ends after this reply.
    void CloseAfterReply() { close_ = true; }

    // For the server: completes the reply after the handler returned.
    boost::asio::awaitable<Result<>> finish();
    // Whether the connection must close once finish() returned.
    bool closing() const { return close_ || !delivered_; }
    int status() const { return status_; }

private:
    boost::asio::awaitable<Result<>> commit(bool complete, std::string_view extra);
    boost::asio::awaitable<Result<>> sendBody(std::string_view data);

    Exchange& exchange_;
    Shape shape_;
    int status_ = 0;
    std::map<std::string, std::string> fields_;
    std::string pending_;       // body held until it is known to fit kBufferedReply
    std::size_t headBytes_ = 0;  // body length a HEAD reply would have had
    bool committed_ = false;
    bool chunked_ = false;
    bool close_ = false;
    Result<> delivered_;  // holds the first failure to send; nothing is sent after it
};

// The standard reason phrase of a status code.
std::string_view reasonPhrase(int status);

// Date as HTTP writes it (IMF-fixdate), for the current time.
std::string httpDate();

}  // namespace qelva::http
