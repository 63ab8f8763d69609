#pragma once

// TLS on the listening port, for operators who set a certificate: the port
// then speaks HTTPS only. The serving rules are those of plain HTTP, carried
// out by the same connection loop over the secure stream.
//
// What each platform provides behind this header (tls_posix.cpp: OpenSSL 3;
// tls_windows.cpp: the system's SChannel):
// - loadCredentials: everything is read and checked once, at start-up, and
//   nothing later: files readable, the key belonging to the certificate, the
//   certificate valid now, the client CA bundle usable. A failure is the
//   whole fatal start-up line; nothing throws.
// - serveSecure: the handshake on a freshly accepted socket (TLS 1.2 or 1.3,
//   modern suites only, no renegotiation, no compression; with a client CA, a
//   client certificate issued by one of them is required), then
//   serveConnection over the secure stream, then the close. A handshake that
//   fails is reported through `failures` and the socket closed without a
//   byte in clear. Nothing throws out of it but what the connection loop
//   itself may throw (memory).
// - An idle kept-alive connection holds no record buffers of the library.
// Credentials are shared, read-only, by every serving thread.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <string>

#include "internal/http/server.h"
#include "internal/http/source_log.h"
#include "internal/error/error.h"

namespace qelva::http::tls {

// The settings as the operator gave them; empty means not set.
struct Settings {
    std::string certificateFile;  // QELVA_AGENT_TLS_CERT: PEM, the certificate, then its chain
    std::string keyFile;          // QELVA_AGENT_TLS_KEY: PEM, its private key
    std::string clientCaFile;     // QELVA_AGENT_TLS_CLIENT_CA: PEM bundle; clients must show a certificate of theirs
    std::string thumbprint;       // QELVA_AGENT_TLS_THUMBPRINT: a certificate in the machine store (Windows)

    // Whether any of them is set: TLS is then on, or start-up fails.
    bool any() const {
        return !certificateFile.empty() || !keyFile.empty() || !clientCaFile.empty() || !thumbprint.empty();
    }
};

// What a platform loaded: its own type, opaque here.
class Credentials;

Result<std::shared_ptr<const Credentials>> loadCredentials(const Settings& settings);

// Serves one accepted connection over TLS until it closes.
boost::asio::awaitable<void> serveSecure(std::shared_ptr<const Credentials> credentials,
                                         boost::asio::ip::tcp::socket socket, const Handler& handler,
                                         ServerOptions options,
                                         std::string (*describe)(const boost::system::error_code&),
                                         SourceLog& failures);

}  // namespace qelva::http::tls
