#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <climits>

#include "internal/http/net.h"
#include "internal/sys/error_text.h"
#include "internal/sys/unique_fd.h"

namespace qelva::http::net {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

error_code lastError() { return error_code(errno, boost::system::system_category()); }

Error socketError(const std::string& address, const char* call, const error_code& ec) {
    return Error{"listen tcp " + address + ": " + call + ": " + systemMessage(ec)};
}

}  // namespace

std::optional<std::uint16_t> lookupService(const std::string& name) {
    servent entry{};
    servent* found = nullptr;
    char scratch[4096];
    if (::getservbyname_r(name.c_str(), "tcp", &entry, scratch, sizeof scratch, &found) != 0 ||
        found == nullptr) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(ntohs(static_cast<std::uint16_t>(found->s_port)));
}

namespace {

// `endpoint` nothing: every interface, dual stack where the host has IPv6.
Result<> listenAt(tcp::acceptor& acceptor, std::optional<tcp::endpoint> endpoint, std::uint16_t port,
                const std::string& address) {
    // SOCK_CLOEXEC at birth: a script started a moment later must never hold
    // the listening socket (it would keep the port after the agent ends).
    bool v6 = !endpoint || endpoint->protocol() == tcp::v6();
    int raw = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (!endpoint && raw < 0 && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
        v6 = false;
        raw = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    }
    if (raw < 0) return socketError(address, "socket", lastError());
    sys::UniqueFd fd(raw);

    const int off = 0;
    const int on = 1;
    // Dual stack: IPv4 clients arrive as v4-mapped addresses. Set explicitly;
    // some hosts default to v6-only.
    if (v6 && ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
        return socketError(address, "setsockopt", lastError());
    }
    // Lets a restarted agent bind while old connections sit in TIME_WAIT; on
    // this host it does not let a second process take a port being listened on.
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        return socketError(address, "setsockopt", lastError());
    }

    const tcp::endpoint at = endpoint ? *endpoint : tcp::endpoint(v6 ? tcp::v6() : tcp::v4(), port);
    const int rc = ::bind(fd.get(), at.data(), static_cast<socklen_t>(at.size()));
    if (rc != 0) return socketError(address, "bind", lastError());

    // The kernel silently lowers an oversized backlog to its own maximum
    // (net.core.somaxconn), which is exactly the largest one the host allows.
    if (::listen(fd.get(), INT_MAX) != 0) return socketError(address, "listen", lastError());

    error_code ec;
    acceptor.assign(v6 ? tcp::v6() : tcp::v4(), fd.get(), ec);
    if (ec) return socketError(address, "listen", ec);
    fd.release();
    return {};
}

}  // namespace

Result<> listenAll(tcp::acceptor& acceptor, std::uint16_t port, const std::string& address) {
    return listenAt(acceptor, std::nullopt, port, address);
}

Result<> listenOn(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, const std::string& address) {
    return listenAt(acceptor, endpoint, endpoint.port(), address);
}

asio::awaitable<std::pair<error_code, tcp::socket>> accept(tcp::acceptor& acceptor,
                                                           const tcp::socket::executor_type& executor) {
    tcp::socket socket(executor);
    for (;;) {
        auto [waited] = co_await acceptor.async_wait(tcp::acceptor::wait_read,
                                                     asio::as_tuple(asio::use_awaitable));
        if (waited) co_return std::pair{waited, std::move(socket)};
        // accept4 with SOCK_CLOEXEC rather than accept + fcntl: between those two
        // calls a concurrent spawn could inherit the connection.
        sys::UniqueFd fd(::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (fd.get() < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            co_return std::pair{lastError(), std::move(socket)};
        }
        // Owned until the socket has it: registering it with the event loop
        // allocates, and may throw.
        error_code ec;
        socket.assign(acceptor.local_endpoint(ec).protocol(), fd.get(), ec);
        if (ec) co_return std::pair{ec, std::move(socket)};
        fd.release();
        co_return std::pair{error_code{}, std::move(socket)};
    }
}

bool isTransientAcceptError(const error_code& ec) {
    if (ec.category() != boost::system::system_category()) return false;
    switch (ec.value()) {
        // Errors of the connection being accepted, not of the listener; the
        // accept(2) manual asks callers to retry on them.
        case ECONNABORTED:
        case EPROTO:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
        case EPERM:  // refused by a firewall rule
            return true;
        default:
            return false;
    }
}

bool isTemporaryAcceptError(const error_code& ec) {
    if (ec.category() != boost::system::system_category()) return false;
    switch (ec.value()) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case ETIMEDOUT:
            return true;
        default:
            return false;
    }
}

const char* acceptCallName() { return "accept4"; }

void tuneConnection(tcp::socket& socket) {
    const int fd = socket.native_handle();
    const int on = 1;
    const int idle = 15;
    const int probes = 9;
    // Each setting is best effort: a host that refuses one still serves.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

bool isInheritable(tcp::socket::native_handle_type handle) {
    const int flags = ::fcntl(handle, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) == 0;
}

}  // namespace qelva::http::net
