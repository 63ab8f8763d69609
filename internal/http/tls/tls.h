#pragma once

// TLS on the listening port, for operators who set a certificate: the port
// then speaks HTTPS only. The serving rules are those of plain HTTP, carried
// out by the same connection loop over the secure stream.
//
// What each platform provides behind this header (tls_posix.cpp: OpenSSL 3;
// tls_windows.cpp: the system's SChannel):
// - loadCredentials: everything is read and checked at start-up: files
//   readable, the key belonging to the certificate and kept from other users,
//   the certificate valid now, the client CA bundle holding certificates only
//   and not all expired, the CRLs current. A failure is the whole fatal
//   start-up line; nothing throws.
// - serveSecure: the handshake on a freshly accepted socket (TLS 1.2 or 1.3,
//   modern suites only, no renegotiation, no compression; with a client CA, a
//   client certificate for client authentication issued by one of them, or
//   by a CA they issued, is required), within the handshake's deadline, then
//   serveConnection over the secure stream, then the close. A handshake that
//   fails is reported through `failures` and the socket closed without a
//   byte in clear. Nothing throws out of it but what the connection loop
//   itself may throw (memory). A request carries the client certificate's
//   name and fingerprint (Request::Client).
// - A handshake waiting for its client holds no TLS state until the socket
//   is readable; an idle kept-alive connection holds no record buffers of the
//   library.
// Credentials are shared, read-only, by every serving thread. Where the
// platform reads files, a change of them is picked up on a new connection
// (looked for at most once a second): later handshakes use the new set,
// connections up keep theirs, and a set that does not load is logged once
// and the old one kept.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "internal/http/handshake_gate.h"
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
    std::string crlFile;          // QELVA_AGENT_TLS_CRL: PEM, CRLs of the client CAs
    // QELVA_AGENT_TLS_VERIFY_DEPTH: the most CA certificates between a
    // client's certificate and the trusted one.
    int verifyDepth = 3;

    // Whether any file or store setting is set: TLS is then on, or start-up fails.
    bool any() const {
        return !certificateFile.empty() || !keyFile.empty() || !clientCaFile.empty() || !thumbprint.empty() ||
               !crlFile.empty();
    }
};

// What a platform loaded: its own type, opaque here.
class Credentials;

Result<std::shared_ptr<const Credentials>> loadCredentials(const Settings& settings);

// What a handshake is held to: its deadline from accept, and its place among
// the handshakes in progress, given back when it ends.
struct Handshake {
    std::chrono::steady_clock::duration timeout;
    HandshakeGate::Ticket place;
};

// Serves one accepted connection over TLS until it closes.
boost::asio::awaitable<void> serveSecure(std::shared_ptr<const Credentials> credentials,
                                         boost::asio::ip::tcp::socket socket, const Handler& handler,
                                         ServerOptions options,
                                         std::string (*describe)(const boost::system::error_code&),
                                         SourceLog& failures, Handshake handshake);

}  // namespace qelva::http::tls
