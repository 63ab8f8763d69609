#pragma once

// The socket concerns that differ between hosts: how the listening socket is
// made, how connections are accepted without leaking into child processes,
// and how the host names its errors. One implementation per platform.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "internal/error/error.h"

namespace qelva::http::net {

using boost::asio::ip::tcp;

// The port of a TCP service named in the host's service database.
std::optional<std::uint16_t> lookupService(const std::string& name);

// Opens one socket listening on every local interface (IPv4 and IPv6 through
// one dual-stack socket where the host has IPv6) with the host's largest
// backlog. `address` is only used in the error text.
Result<> listenAll(tcp::acceptor& acceptor, std::uint16_t port, const std::string& address);

// The same on one local address only.
Result<> listenOn(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, const std::string& address);

// Accepts one connection; the new socket is never inheritable by a child, not
// even for an instant. Errors are returned, not thrown.
boost::asio::awaitable<std::pair<boost::system::error_code, tcp::socket>> accept(
    tcp::acceptor& acceptor, const tcp::socket::executor_type& executor);

// Accept failures that say nothing about the listening socket itself: the
// connection that failed is gone and the next one may succeed at once.
bool isTransientAcceptError(const boost::system::error_code& ec);

// Accept failures caused by a shortage of resources, worth a retry after a
// pause; anything else that is not transient ends serving.
bool isTemporaryAcceptError(const boost::system::error_code& ec);

// The name of the system call that accept failures are reported against.
const char* acceptCallName();

// No-delay on, keep-alive probes every 15 s, at most 9 of them, where the host
// allows each setting.
void tuneConnection(tcp::socket& socket);

// The operating system's text for an error, first letter lower-cased, as it
// appears inside a longer message.
std::string systemMessage(const boost::system::error_code& ec);

// Whether a connection at rest should wait until the client sends before it
// holds a read buffer: with a reactor (epoll) the wait costs nothing, and an
// idle kept-alive connection then holds no buffer at all; with completion
// ports Asio would run a thread of its own for such waits.
#if defined(BOOST_ASIO_HAS_IOCP)
inline constexpr bool kWaitBeforeIdleRead = false;
#else
inline constexpr bool kWaitBeforeIdleRead = true;
#endif

// "[::1]:8080" or "127.0.0.1:8080".
std::string endpointText(const tcp::endpoint& endpoint);

// Whether a socket (listening or connected) would be inherited by a child
// process; for tests.
bool isInheritable(tcp::socket::native_handle_type handle);

}  // namespace qelva::http::net
