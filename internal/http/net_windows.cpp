// The socket concerns on Windows: one dual-stack listening socket that no
// child can inherit, accepted connections made non-inheritable at once, and
// Winsock's error codes.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/http/net.h"

namespace qelva::http::net {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

error_code lastSocketError() { return error_code(::WSAGetLastError(), boost::system::system_category()); }

Error socketError(const std::string& address, const char* call, const error_code& ec) {
    return Error{"listen tcp " + address + ": " + call + ": " + systemMessage(ec), ec.value()};
}

// Owns a socket until it is handed to the acceptor.
class SocketOwner {
public:
    explicit SocketOwner(SOCKET socket) : socket_(socket) {}
    SocketOwner(const SocketOwner&) = delete;
    SocketOwner& operator=(const SocketOwner&) = delete;
    ~SocketOwner() {
        if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
    }
    SOCKET get() const { return socket_; }
    SOCKET release() {
        const SOCKET s = socket_;
        socket_ = INVALID_SOCKET;
        return s;
    }

private:
    SOCKET socket_;
};

SOCKET openSocket(int family) {
    // Not inheritable from birth: a script started a moment later must never
    // hold the listening socket (it would keep the port after the agent ends).
    SOCKET s = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                            WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET && ::WSAGetLastError() == WSAEINVAL) {
        // Hosts that predate the flag: clear the inheritance right after.
        s = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
        if (s != INVALID_SOCKET) ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    }
    return s;
}

}  // namespace

std::optional<std::uint16_t> lookupService(const std::string& name) {
    // Winsock must be started for the service database; the counts balance.
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return std::nullopt;
    std::optional<std::uint16_t> port;
    if (const servent* entry = ::getservbyname(name.c_str(), "tcp")) {
        port = static_cast<std::uint16_t>(ntohs(static_cast<u_short>(entry->s_port)));
    }
    ::WSACleanup();
    return port;
}

namespace {

// `endpoint` nothing: every interface, dual stack where the host has IPv6.
Result<> listenAt(tcp::acceptor& acceptor, std::optional<tcp::endpoint> endpoint, std::uint16_t port,
                const std::string& address) {
    bool v6 = !endpoint || endpoint->protocol() == tcp::v6();
    SOCKET raw = openSocket(v6 ? AF_INET6 : AF_INET);
    if (!endpoint && raw == INVALID_SOCKET && ::WSAGetLastError() == WSAEAFNOSUPPORT) {
        v6 = false;
        raw = openSocket(AF_INET);
    }
    SocketOwner socket(raw);
    if (socket.get() == INVALID_SOCKET) return socketError(address, "socket", lastSocketError());

    // Dual stack: Windows makes an IPv6 socket v6-only unless told otherwise.
    // No address-reuse option: on Windows SO_REUSEADDR would let a second
    // process bind the same port.
    const DWORD off = 0;
    if (v6 && ::setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off),
                           sizeof off) != 0) {
        return socketError(address, "setsockopt", lastSocketError());
    }

    const tcp::endpoint at = endpoint ? *endpoint : tcp::endpoint(v6 ? tcp::v6() : tcp::v4(), port);
    const int rc = ::bind(socket.get(), at.data(), static_cast<int>(at.size()));
    if (rc != 0) return socketError(address, "bind", lastSocketError());

    // SOMAXCONN asks the provider for its largest reasonable backlog.
    if (::listen(socket.get(), SOMAXCONN) != 0) return socketError(address, "listen", lastSocketError());

    error_code ec;
    acceptor.assign(v6 ? tcp::v6() : tcp::v4(), socket.get(), ec);
    if (ec) return socketError(address, "listen", ec);
    socket.release();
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
    auto [ec] = co_await acceptor.async_accept(socket, asio::as_tuple(asio::use_awaitable));
    if (!ec) {
        // Asio creates the accepted socket inheritable. Every child the agent
        // starts names its inherited handles in a list, so none can take the
        // connection even in this instant; cleared all the same.
        const SOCKET accepted = socket.native_handle();
        ::SetHandleInformation(reinterpret_cast<HANDLE>(accepted), HANDLE_FLAG_INHERIT, 0);
    }
    co_return std::pair{ec, std::move(socket)};
}

// An accept that completes through the completion port reports the kernel's
// status mapped to a Win32 code (a reset before the accept is
// ERROR_NETNAME_DELETED), not the WSAE... code that the same failure has from
// a Winsock call. Each failure is listed in both forms, side by side: a form
// left out would end the agent at the first reset connection.
bool isTransientAcceptError(const error_code& ec) {
    if (ec.category() != boost::system::system_category()) return false;
    switch (ec.value()) {
        // The connection being accepted failed, not the listener.
        case WSAECONNABORTED:
        case ERROR_CONNECTION_ABORTED:
        case WSAECONNRESET:
        case ERROR_NETNAME_DELETED:
        case ERROR_PORT_UNREACHABLE:
        case WSAENETRESET:
        case WSAENETDOWN:
        case ERROR_UNEXP_NET_ERR:
        case WSAENETUNREACH:
        case ERROR_NETWORK_UNREACHABLE:
        case ERROR_PROTOCOL_UNREACHABLE:
        case WSAEHOSTUNREACH:
        case ERROR_HOST_UNREACHABLE:
        case WSAECONNREFUSED:
        case ERROR_CONNECTION_REFUSED:
            return true;
        default:
            return false;
    }
}

bool isTemporaryAcceptError(const error_code& ec) {
    if (ec.category() != boost::system::system_category()) return false;
    switch (ec.value()) {
        case WSAEMFILE:
        case ERROR_TOO_MANY_OPEN_FILES:
        case WSAENOBUFS:
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_NO_SYSTEM_RESOURCES:
        case ERROR_OUTOFMEMORY:
        case WSAETIMEDOUT:
        case ERROR_SEM_TIMEOUT:
            return true;
        default:
            return false;
    }
}

const char* acceptCallName() { return "AcceptEx"; }

void tuneConnection(tcp::socket& socket) {
    const SOCKET s = socket.native_handle();
    const DWORD on = 1;
    // Each setting is best effort: a host that refuses one still serves.
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    // Turns keep-alive on with the first probe after 15 s idle and then one
    // every 15 s.
    tcp_keepalive values{};
    values.onoff = 1;
    values.keepalivetime = 15000;
    values.keepaliveinterval = 15000;
    DWORD returned = 0;
    ::WSAIoctl(s, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr);
    // The probe count is settable from Windows 10 1703 on (TCP_KEEPCNT, not in
    // every SDK's headers); older hosts keep their fixed count of 10.
    constexpr int kKeepCount = 16;
    const DWORD probes = 9;
    ::setsockopt(s, IPPROTO_TCP, kKeepCount, reinterpret_cast<const char*>(&probes), sizeof probes);
}

bool isInheritable(tcp::socket::native_handle_type handle) {
    DWORD flags = 0;
    const SOCKET socket = handle;
    return ::GetHandleInformation(reinterpret_cast<HANDLE>(socket), &flags) && (flags & HANDLE_FLAG_INHERIT) != 0;
}

}  // namespace qelva::http::net
