#include "tests/support/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace qelva::testing {

const std::string* Response::field(std::string_view lowerName) const {
    const auto it = fields.find(std::string(lowerName));
    return it == fields.end() ? nullptr : &it->second;
}

RawConnection::RawConnection(std::uint16_t port, std::chrono::seconds timeout) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count());
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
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

bool RawConnection::fill() {
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
}

std::string RawConnection::readAll() {
    while (fill()) {
    }
    return std::exchange(buffer_, std::string());
}

bool RawConnection::peerClosed() { return buffer_.empty() && !fill(); }

std::optional<Response> RawConnection::readResponse(bool head) {
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
        if (!fill()) return std::nullopt;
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
            if (!fill()) return std::nullopt;
        }
        response.body = buffer_.substr(0, n);
        buffer_.erase(0, n);
    } else if (const std::string* coding = response.field("transfer-encoding"); coding && *coding == "chunked") {
        response.chunked = true;
        for (;;) {
            std::size_t eol;
            while ((eol = buffer_.find("\r\n")) == std::string::npos) {
                if (!fill()) return std::nullopt;
            }
            const std::size_t size = std::stoul(buffer_.substr(0, eol), nullptr, 16);
            while (buffer_.size() < eol + 2 + size + 2) {
                if (!fill()) return std::nullopt;
            }
            response.body += buffer_.substr(eol + 2, size);
            buffer_.erase(0, eol + 2 + size + 2);
            if (size == 0) break;
        }
    } else {
        response.body = readAll();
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
