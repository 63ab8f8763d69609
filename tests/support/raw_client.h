#pragma once

// Plain blocking sockets for talking to a server byte for byte, with receive
// time limits so that a broken server fails a test instead of hanging it.
// A peer that goes quiet is never taken for one that closed: every wait says
// which of the two it saw.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qelva::testing {

struct Response {
    std::string statusLine;
    std::string head;  // everything up to and including the blank line
    std::multimap<std::string, std::string> fields;  // names lower-cased
    std::string body;  // de-chunked when chunked
    bool chunked = false;

    const std::string* field(std::string_view lowerName) const;
    // The field's value, or nothing when the reply has no such field.
    std::optional<std::string> value(std::string_view lowerName) const;
};

class RawConnection {
public:
    // `timeout` bounds each wait for a reply's bytes.
    explicit RawConnection(std::uint16_t port, std::chrono::seconds timeout = std::chrono::seconds(10));
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;
    ~RawConnection();

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Sends all bytes; false when the peer refused them.
    bool send(std::string_view bytes);
    void shutdownSend();
    // Everything the peer sends until it closes the connection; nothing when
    // it stays open for `quiet` without sending (it answered and kept the
    // connection, or never answered).
    std::optional<std::string> readAll(std::chrono::milliseconds quiet = kCloseBound);
    // Reads one response; `head` says whether it answers a HEAD request.
    std::optional<Response> readResponse(bool head = false);
    // True when the peer closes the connection within `within` and sends
    // nothing more; false when it sends bytes or stays open.
    bool peerClosed(std::chrono::milliseconds within = kCloseBound);

    // How soon a server that closes after its reply is expected to have
    // closed: it ends its sending side right after the last byte.
    static constexpr std::chrono::milliseconds kCloseBound{2000};

private:
    enum class Fill {
        Data,    // bytes were appended to buffer_
        Closed,  // end of stream, or the peer reset the connection
        Quiet,   // nothing arrived within the wait
    };
    Fill fill(std::chrono::milliseconds wait);
    int fd_ = -1;
    std::chrono::milliseconds timeout_;
    std::string buffer_;
};

// One request/response on a fresh connection.
std::optional<Response> sendAndRead(std::uint16_t port, std::string_view request, bool head = false);

// A port that was free a moment ago.
std::uint16_t freePort();

}  // namespace qelva::testing
