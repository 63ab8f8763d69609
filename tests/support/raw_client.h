#pragma once

// Plain blocking sockets for talking to a server byte for byte, with receive
// time limits so that a broken server fails a test instead of hanging it.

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
};

class RawConnection {
public:
    explicit RawConnection(std::uint16_t port, std::chrono::seconds timeout = std::chrono::seconds(10));
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;
    ~RawConnection();

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Sends all bytes; false when the peer refused them.
    bool send(std::string_view bytes);
    void shutdownSend();
    // Reads until the peer closes (or the time limit passes).
    std::string readAll();
    // Reads one response; `head` says whether it answers a HEAD request.
    std::optional<Response> readResponse(bool head = false);
    // True when the peer has closed: a read returns end of file.
    bool peerClosed();

private:
    bool fill();  // reads more into buffer_; false at end of file or error
    int fd_ = -1;
    std::string buffer_;
};

// One request/response on a fresh connection.
std::optional<Response> sendAndRead(std::uint16_t port, std::string_view request, bool head = false);

// A port that was free a moment ago.
std::uint16_t freePort();

}  // namespace qelva::testing
