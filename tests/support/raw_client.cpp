#include "tests/support/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

namespace qelva::testing {

const std::string* Response::field(std::string_view lowerName) const {
    const auto it = fields.find(std::string(lowerName));
    return it == fields.end() ? nullptr : &it->second;
}

std::optional<std::string> Response::value(std::string_view lowerName) const {
    const std::string* found = field(lowerName);
    return found ? std::optional<std::string>(*found) : std::nullopt;
}

RawConnection::RawConnection(std::uint16_t port, std::chrono::seconds timeout) : timeout_(timeout) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count());
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

RawConnection::~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void RawConnection::shutdownSend() { ::shutdown(fd_, SHUT_WR); }

RawConnection::Fill RawConnection::fill(std::chrono::milliseconds wait) {
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + wait;
    char chunk[65536];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) return Fill::Quiet;
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // A reset closes as surely as a FIN; what it may have cost shows in
        // the bytes the test compares.
        if (n <= 0) return Fill::Closed;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return Fill::Data;
    }
}

std::optional<std::string> RawConnection::readAll(std::chrono::milliseconds quiet) {
    for (;;) {
        switch (fill(quiet)) {
            case Fill::Data:
                continue;
            case Fill::Closed:
                return std::exchange(buffer_, std::string());
            case Fill::Quiet:
                return std::nullopt;
        }
    }
}

bool RawConnection::peerClosed(std::chrono::milliseconds within) {
    return buffer_.empty() && fill(within) == Fill::Closed;
}

std::optional<Response> RawConnection::readResponse(bool head) {
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
        if (fill(timeout_) != Fill::Data) return std::nullopt;
    }
    Response response;
    response.head = buffer_.substr(0, end + 4);
    buffer_.erase(0, end + 4);
    std::size_t lineEnd = response.head.find("\r\n");
    response.statusLine = response.head.substr(0, lineEnd);
    for (std::size_t at = lineEnd + 2; at < response.head.size() - 2;) {
        const std::size_t next = response.head.find("\r\n", at);
        const std::string line = response.head.substr(at, next - at);
        const std::size_t colon = line.find(':');
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        response.fields.emplace(std::move(name), std::move(value));
        at = next + 2;
    }
    // Interim replies carry no body.
    if (response.statusLine.find(" 100 ") != std::string::npos || head) return response;

    if (const std::string* length = response.field("content-length")) {
        const std::size_t n = std::stoul(*length);
        while (buffer_.size() < n) {
            if (fill(timeout_) != Fill::Data) return std::nullopt;
        }
        response.body = buffer_.substr(0, n);
        buffer_.erase(0, n);
    } else if (const std::string* coding = response.field("transfer-encoding"); coding && *coding == "chunked") {
        response.chunked = true;
        for (;;) {
            std::size_t eol;
            while ((eol = buffer_.find("\r\n")) == std::string::npos) {
                if (fill(timeout_) != Fill::Data) return std::nullopt;
            }
            const std::size_t size = std::stoul(buffer_.substr(0, eol), nullptr, 16);
            while (buffer_.size() < eol + 2 + size + 2) {
                if (fill(timeout_) != Fill::Data) return std::nullopt;
            }
            response.body += buffer_.substr(eol + 2, size);
            buffer_.erase(0, eol + 2 + size + 2);
            if (size == 0) break;
        }
    } else {
        // Delimited by the end of the connection.
        const std::optional<std::string> rest = readAll(timeout_);
        if (!rest) return std::nullopt;
        response.body = *rest;
    }
    return response;
}

std::optional<Response> sendAndRead(std::uint16_t port, std::string_view request, bool head) {
    RawConnection connection(port);
    if (!connection.connected() || !connection.send(request)) return std::nullopt;
    return connection.readResponse(head);
}

std::uint16_t freePort() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_any;
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin6_port);
}

}  // namespace qelva::testing
