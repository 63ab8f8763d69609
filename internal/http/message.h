#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/text/error.h"

namespace qelva::http {

// The connection side of one request/reply exchange: where the request body
// comes from and where the reply's bytes go.
class Exchange {
public:
    struct BodyPiece {
        std::string_view data;  // valid until the next read; empty at the end
        bool end = false;       // the body has been read to its end
        Status error;           // the body could not be read; no more will come

        static BodyPiece bytes(std::string_view data) { return BodyPiece{data, false, std::nullopt}; }
        static BodyPiece finished() { return BodyPiece{{}, true, std::nullopt}; }
        static BodyPiece failed(std::string text) { return BodyPiece{{}, false, Error{std::move(text)}}; }
    };

    virtual boost::asio::awaitable<BodyPiece> readBody() = 0;

    // Called once, just before the reply's head is written. Reads and drops
    // what the handler left of the body where that is cheap; answers whether
    // the connection must close after the reply because of the body.
    virtual boost::asio::awaitable<bool> settleBody() = 0;

    // Writes the bytes in order; an error's text names the connection.
    virtual boost::asio::awaitable<Status> send(std::vector<std::string_view> pieces) = 0;

protected:
    ~Exchange() = default;
};

struct RequestLine {
    std::string method;
    std::string target;  // as received
    std::string path;    // escaped, as received; empty for "*" and authority targets
    std::string query;   // escaped, without the "?"
    int version = 11;    // 10 or 11
};

class Request {
public:
    Request(RequestLine line, std::vector<std::pair<std::string, std::string>> fields, Exchange& exchange)
        : line_(std::move(line)), fields_(std::move(fields)), exchange_(exchange) {}

    const std::string& Method() const { return line_.method; }
    const std::string& Target() const { return line_.target; }
    const std::string& Path() const { return line_.path; }
    const std::string& Query() const { return line_.query; }
    int Version() const { return line_.version; }

    // The first value of a header field, names compared without regard to case.
    const std::string* Header(std::string_view name) const;
    std::size_t HeaderCount(std::string_view name) const;
    const std::vector<std::pair<std::string, std::string>>& Headers() const { return fields_; }

    // The next piece of the body, as it arrives; handlers read until `end`.
    boost::asio::awaitable<Exchange::BodyPiece> ReadBody() { return exchange_.readBody(); }

private:
    RequestLine line_;
    std::vector<std::pair<std::string, std::string>> fields_;
    Exchange& exchange_;
};

// Builds and sends one reply. A reply of up to kBufferedReply bytes is held
// until the handler returns and then sent with its Content-Length; a longer one
// streams (chunked on HTTP/1.1, delimited by closing the connection on 1.0).
class ResponseWriter {
public:
    static constexpr std::size_t kBufferedReply = 2048;

    struct Shape {
        int version = 11;             // of the request
        bool head = false;            // the request was HEAD: no body bytes go out
        bool clientWantsClose = false;  // "Connection: close", or HTTP/1.0 without keep-alive
        bool keepAlive10 = false;     // HTTP/1.0 that asked for keep-alive
    };

    ResponseWriter(Exchange& exchange, Shape shape) : exchange_(exchange), shape_(shape) {}

    // Sets (replacing) a header field of the reply; no effect once the head is sent.
    void SetHeader(std::string name, std::string value);
    // Fixes the status; only the first call counts. A write without it means 200.
    void WriteHeader(int status);
    // Appends to the body. An error means the reply could not be delivered.
    boost::asio::awaitable<Status> Write(std::string_view data);
    // The connection ends after this reply.
    void CloseAfterReply() { close_ = true; }

    // For the server: completes the reply after the handler returned.
    boost::asio::awaitable<Status> finish();
    // Whether the connection must close once finish() returned.
    bool closing() const { return close_ || failed_.has_value(); }
    int status() const { return status_; }

private:
    boost::asio::awaitable<Status> commit(bool complete, std::string_view extra);
    boost::asio::awaitable<Status> sendBody(std::string_view data);

    Exchange& exchange_;
    Shape shape_;
    int status_ = 0;
    std::map<std::string, std::string> fields_;
    std::string pending_;       // body held until it is known to fit kBufferedReply
    std::size_t headBytes_ = 0;  // body length a HEAD reply would have had
    bool committed_ = false;
    bool chunked_ = false;
    bool close_ = false;
    Status failed_;
};

// Whether two header tokens are equal, ASCII letters compared without regard
// to case (header names, "chunked", "100-continue").
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// The standard reason phrase of a status code.
std::string_view reasonPhrase(int status);

// Date as HTTP writes it (IMF-fixdate), for the current time.
std::string httpDate();

}  // namespace qelva::http
