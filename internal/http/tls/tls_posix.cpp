// TLS with OpenSSL 3, straight on the accepted socket's descriptor.
//
// Asio's own SSL stream is not used: each of its streams allocates two
// 17 KiB record buffers when it is made, and its engine a pair of memory BIOs
// of as much again, for the connection's whole life; an idle kept-alive
// connection would hold some 70 KiB. Here OpenSSL reads and writes the
// non-blocking descriptor itself, the stream waits on the socket when OpenSSL
// asks for more, and with SSL_MODE_RELEASE_BUFFERS a connection at rest holds
// no record buffer at all.
//
// The library is loaded when TLS is asked for, not linked: an agent without
// TLS would otherwise carry OpenSSL's mapped and relocated pages (some
// 1.7 MiB resident, more than the agent's own) for nothing. The Debian
// package depends on libssl3 explicitly.

#include <dlfcn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/http/connection.h"
#include "internal/http/tls/tls.h"
#include "internal/sys/error_text.h"

namespace qelva::http::tls {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Each OpenSSL function used here, as a pointer of the same name resolved
// from the loaded library. A call in this file, the header macros' own
// expansions included, finds the pointer before the library's declaration
// (and, a pointer not being a function, no argument-dependent lookup adds the
// declaration back); one left out is an undefined symbol at link time.
#define QELVA_OPENSSL_FUNCTIONS(X)                                                                         \
    X(ASN1_TIME_to_tm) X(BIO_free) X(BIO_new_mem_buf) X(BIO_number_read) X(ERR_clear_error) X(ERR_get_error) \
    X(ERR_peek_error) X(ERR_peek_last_error) X(ERR_reason_error_string) X(EVP_PKEY_free)                  \
    X(OPENSSL_sk_new_null) X(OPENSSL_sk_pop_free) X(OPENSSL_sk_push) X(PEM_read_bio_PrivateKey)           \
    X(PEM_read_bio_X509) X(PEM_read_bio_X509_AUX) X(SSL_CTX_check_private_key) X(SSL_CTX_ctrl)            \
    X(SSL_CTX_free) X(SSL_CTX_get_cert_store) X(SSL_CTX_new) X(SSL_CTX_set_cipher_list)                   \
    X(SSL_CTX_set_ciphersuites) X(SSL_CTX_set_client_CA_list) X(SSL_CTX_set_num_tickets)                  \
    X(SSL_CTX_set_options) X(SSL_CTX_set_verify) X(SSL_CTX_use_PrivateKey) X(SSL_CTX_use_certificate)     \
    X(SSL_accept) X(SSL_free) X(SSL_free_buffers) X(SSL_get_error) X(SSL_get_rbio) X(SSL_get_shutdown) X(SSL_get_verify_result)   \
    X(SSL_has_pending) X(SSL_is_init_finished) X(SSL_new) X(SSL_read_ex) X(SSL_set_fd) X(SSL_shutdown) X(SSL_write_ex) X(TLS_server_method)          \
    X(X509_NAME_dup) X(X509_NAME_free) X(X509_STORE_add_cert) X(X509_cmp_current_time) X(X509_free)       \
    X(X509_get0_notAfter) X(X509_get0_notBefore) X(X509_get_subject_name) X(X509_verify_cert_error_string)

#define QELVA_DECLARE(name) decltype(&::name) name = nullptr;
QELVA_OPENSSL_FUNCTIONS(QELVA_DECLARE)
#undef QELVA_DECLARE

// Loads the library once; later calls give the first outcome.
Result<> loadLibrary() {
    static std::once_flag once;
    static Result<> outcome;
    std::call_once(once, [] {
        void* library = ::dlopen("libssl.so.3", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            const char* why = ::dlerror();
            outcome = Error{std::string("TLS: OpenSSL 3 cannot be loaded: ") + (why ? why : "libssl.so.3")};
            return;
        }
        // Kept for the life of the process. The symbols of libcrypto come
        // through libssl, which depends on it.
#define QELVA_RESOLVE(name)                                                                          \
    name = reinterpret_cast<decltype(name)>(::dlsym(library, #name));                                \
    if (name == nullptr) {                                                                           \
        outcome = Error{"TLS: the OpenSSL library loaded has no " #name "; OpenSSL 3 is needed"};    \
        return;                                                                                      \
    }
        QELVA_OPENSSL_FUNCTIONS(QELVA_RESOLVE)
#undef QELVA_RESOLVE
    });
    return outcome;
}

// OpenSSL's error codes, named by the loaded library.
class TlsCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "tls"; }
    std::string message(int code) const override {
        const char* reason = ERR_reason_error_string(static_cast<unsigned long>(code));
        return reason ? reason : "TLS failure";
    }
};

const boost::system::error_category& tlsCategory() {
    static const TlsCategory category;
    return category;
}

// The stack helpers of the headers are inline functions bound to the
// library's own symbols; these go through the loaded ones.
STACK_OF(X509_NAME)* newNameStack() { return reinterpret_cast<STACK_OF(X509_NAME)*>(OPENSSL_sk_new_null()); }
int pushName(STACK_OF(X509_NAME)* names, X509_NAME* name) {
    return OPENSSL_sk_push(reinterpret_cast<OPENSSL_STACK*>(names), name);
}
void freeNames(STACK_OF(X509_NAME)* names) {
    OPENSSL_sk_pop_free(reinterpret_cast<OPENSSL_STACK*>(names), reinterpret_cast<OPENSSL_sk_freefunc>(X509_NAME_free));
}

}  // namespace

class Credentials {
public:
    explicit Credentials(SSL_CTX* context) : context_(context) {}
    Credentials(const Credentials&) = delete;
    Credentials& operator=(const Credentials&) = delete;
    ~Credentials() { SSL_CTX_free(context_); }
    SSL_CTX* context() const { return context_; }

private:
    SSL_CTX* context_;
};

namespace {

struct FreeSsl {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct FreeContext {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct FreeBio {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct FreeX509 {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct FreeKey {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using SslPtr = std::unique_ptr<SSL, FreeSsl>;
using ContextPtr = std::unique_ptr<SSL_CTX, FreeContext>;
using BioPtr = std::unique_ptr<BIO, FreeBio>;
using X509Ptr = std::unique_ptr<X509, FreeX509>;
using KeyPtr = std::unique_ptr<EVP_PKEY, FreeKey>;

// TLS 1.2 suites with forward secrecy and an AEAD cipher only; TLS 1.3 has
// nothing else.
constexpr char kTls12Suites[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr char kTls13Suites[] = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr char kGroups[] = "X25519:P-256:P-384";

// The reason of OpenSSL's latest failure on this thread, and the queue
// emptied; `otherwise` when it holds none.
std::string takeErrors(std::string otherwise) {
    std::string reason;
    while (const unsigned long code = ERR_get_error()) {
        if (const char* text = ERR_reason_error_string(code)) reason = text;
    }
    return reason.empty() ? otherwise : reason;
}

// A file's whole content; the error text names the setting and the path.
Result<std::string> readFile(const char* setting, const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rbe");
    if (file == nullptr) {
        return Error{std::string(setting) + ": open " + path + ": " + sys::ErrorText(errno)};
    }
    std::string content;
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) content.append(chunk, n);
    const bool failed = std::ferror(file) != 0;
    const int cause = errno;
    std::fclose(file);
    if (failed) return Error{std::string(setting) + ": read " + path + ": " + sys::ErrorText(cause)};
    return content;
}

BioPtr memoryBio(const std::string& content) {
    return BioPtr(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
}

// A key protected by a pass phrase is refused instead of asking on a terminal
// that a service does not have.
int noPassphrase(char*, int, int, void*) { return 0; }

std::string timeText(const ASN1_TIME* when) {
    std::tm parts{};
    if (ASN1_TIME_to_tm(when, &parts) != 1) return "an unreadable date";
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

Result<std::shared_ptr<const Credentials>> load(const Settings& settings) {
    if (!settings.thumbprint.empty()) {
        return Error{"QELVA_AGENT_TLS_THUMBPRINT: the machine certificate store is Windows' own; on this host "
                     "name PEM files in QELVA_AGENT_TLS_CERT and QELVA_AGENT_TLS_KEY"};
    }
    if (settings.certificateFile.empty() || settings.keyFile.empty()) {
        return Error{settings.certificateFile.empty()
                         ? "QELVA_AGENT_TLS_CERT: not set, while other TLS settings are; TLS needs a certificate "
                           "and its key"
                         : "QELVA_AGENT_TLS_KEY: not set, while QELVA_AGENT_TLS_CERT is; TLS needs a certificate "
                           "and its key"};
    }
    if (Result<> loaded = loadLibrary(); !loaded) return loaded.error();
    ERR_clear_error();
    ContextPtr context(SSL_CTX_new(TLS_server_method()));
    if (!context) return Error{"TLS: " + takeErrors("cannot make a TLS context")};
    SSL_CTX* ctx = context.get();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    // No renegotiation, no compression; our order of suites; a client that
    // closes without close_notify is a client that went away, as on plain TCP
    // (every request is framed, so nothing can be cut short unseen). No
    // session is kept between connections: the agent keeps no state.
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                                 SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(ctx, 0);
    // Record buffers only while a record is in flight; a write may be retried
    // from a buffer that moved.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_CTX_set_cipher_list(ctx, kTls12Suites) != 1 || SSL_CTX_set_ciphersuites(ctx, kTls13Suites) != 1 ||
        SSL_CTX_set1_groups_list(ctx, kGroups) != 1) {
        return Error{"TLS: " + takeErrors("the cipher suites are not available")};
    }

    // The certificate, then the chain that follows it in the same file.
    auto certificateText = readFile("QELVA_AGENT_TLS_CERT", settings.certificateFile);
    if (!certificateText) return certificateText.error();
    {
        const std::string& pem = *certificateText;
        BioPtr bio = memoryBio(pem);
        X509Ptr leaf(PEM_read_bio_X509_AUX(bio.get(), nullptr, noPassphrase, nullptr));
        if (!leaf) {
            ERR_clear_error();
            return Error{"QELVA_AGENT_TLS_CERT: " + settings.certificateFile + ": no PEM certificate"};
        }
        if (X509_cmp_current_time(X509_get0_notAfter(leaf.get())) <= 0) {
            return Error{"QELVA_AGENT_TLS_CERT: " + settings.certificateFile + ": the certificate expired on " +
                         timeText(X509_get0_notAfter(leaf.get()))};
        }
        if (X509_cmp_current_time(X509_get0_notBefore(leaf.get())) >= 0) {
            return Error{"QELVA_AGENT_TLS_CERT: " + settings.certificateFile +
                         ": the certificate is not valid before " + timeText(X509_get0_notBefore(leaf.get()))};
        }
        if (SSL_CTX_use_certificate(ctx, leaf.get()) != 1) {
            return Error{"QELVA_AGENT_TLS_CERT: " + settings.certificateFile + ": " + takeErrors("unusable")};
        }
        SSL_CTX_clear_chain_certs(ctx);
        while (X509* link = PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr)) {
            if (SSL_CTX_add0_chain_cert(ctx, link) != 1) {
                X509_free(link);
                return Error{"QELVA_AGENT_TLS_CERT: " + settings.certificateFile + ": " + takeErrors("bad chain")};
            }
        }
        // The end of the file ends the chain; any other failure is a fault.
        const unsigned long last = ERR_peek_last_error();
        if (last != 0 && !(ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE)) {
            return Error{"QELVA_AGENT_TLS_CERT: " + settings.certificateFile + ": " + takeErrors("bad chain")};
        }
        ERR_clear_error();
    }

    auto keyText = readFile("QELVA_AGENT_TLS_KEY", settings.keyFile);
    if (!keyText) return keyText.error();
    {
        BioPtr bio = memoryBio(*keyText);
        KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
        if (!key) {
            ERR_clear_error();
            return Error{"QELVA_AGENT_TLS_KEY: " + settings.keyFile + ": no unencrypted PEM private key"};
        }
        if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
            ERR_clear_error();
            return Error{"QELVA_AGENT_TLS_KEY: " + settings.keyFile +
                         ": the key does not belong to the certificate in " + settings.certificateFile};
        }
    }

    if (!settings.clientCaFile.empty()) {
        auto caText = readFile("QELVA_AGENT_TLS_CLIENT_CA", settings.clientCaFile);
        if (!caText) return caText.error();
        BioPtr bio = memoryBio(*caText);
        X509_STORE* store = SSL_CTX_get_cert_store(ctx);
        STACK_OF(X509_NAME)* names = newNameStack();
        if (names == nullptr) return Error{"TLS: out of memory"};
        int count = 0;
        while (X509* ca = PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr)) {
            const X509Ptr owned(ca);
            X509_NAME* name = X509_NAME_dup(X509_get_subject_name(ca));
            if (X509_STORE_add_cert(store, ca) != 1 || name == nullptr || pushName(names, name) == 0) {
                X509_NAME_free(name);
                freeNames(names);
                return Error{"QELVA_AGENT_TLS_CLIENT_CA: " + settings.clientCaFile + ": " + takeErrors("unusable")};
            }
            ++count;
        }
        const unsigned long last = ERR_peek_last_error();
        const bool ended =
            last == 0 || (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE);
        if (count == 0 || !ended) {
            freeNames(names);
            return Error{"QELVA_AGENT_TLS_CLIENT_CA: " + settings.clientCaFile + ": " +
                         (count == 0 ? std::string("no PEM certificate") : takeErrors("unreadable"))};
        }
        ERR_clear_error();
        // The names go to the client, which picks its certificate by them.
        SSL_CTX_set_client_CA_list(ctx, names);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    return std::shared_ptr<const Credentials>(std::make_shared<Credentials>(context.release()));
}

// What a failed TLS call leaves to report.
error_code failure(SSL* ssl, int result) {
    const int kind = SSL_get_error(ssl, result);
    if (kind == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
    if (kind == SSL_ERROR_SYSCALL) {
        const unsigned long code = ERR_get_error();
        ERR_clear_error();
        if (code != 0) return error_code(static_cast<int>(code), tlsCategory());
        return errno != 0 ? error_code(errno, boost::system::system_category()) : error_code(asio::error::eof);
    }
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    return error_code(static_cast<int>(code), tlsCategory());
}

// A TLS connection with the interface the connection loop expects of a
// stream. The socket's descriptor is non-blocking (accepted so); OpenSSL
// reads and writes it, and says when it must wait for the socket.
class SecureStream {
public:
    using executor_type = tcp::socket::executor_type;

    SecureStream(tcp::socket socket, SslPtr ssl) : socket_(std::move(socket)), ssl_(std::move(ssl)) {}

    executor_type get_executor() { return socket_.get_executor(); }
    tcp::endpoint local_endpoint() const { return socket_.local_endpoint(); }
    tcp::endpoint local_endpoint(error_code& ec) const { return socket_.local_endpoint(ec); }
    tcp::endpoint remote_endpoint(error_code& ec) const { return socket_.remote_endpoint(ec); }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_compose<Token, void(error_code, std::size_t)>(
            Transfer<false>{this, firstBuffer<asio::mutable_buffer>(buffers)}, token, socket_);
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return asio::async_compose<Token, void(error_code, std::size_t)>(
            Transfer<true>{this, firstBuffer<asio::const_buffer>(buffers)}, token, socket_);
    }

    // Ready to read when OpenSSL holds bytes already, else when the socket is.
    template <class Token>
    auto async_wait(asio::socket_base::wait_type what, Token&& token) {
        return asio::async_initiate<Token, void(error_code)>(
            [this, what](auto handler) {
                if (what == asio::socket_base::wait_read && SSL_has_pending(ssl_.get()) == 1) {
                    asio::post(socket_.get_executor(), asio::append(std::move(handler), error_code{}));
                } else {
                    // At rest: no record buffer is kept while waiting.
                    SSL_free_buffers(ssl_.get());
                    socket_.async_wait(what, std::move(handler));
                }
            },
            token);
    }

    // The sending side ends with close_notify, then the TCP end of stream.
    void shutdown(asio::socket_base::shutdown_type what, error_code& ec) {
        if (what != asio::socket_base::shutdown_receive) notifyClose();
        socket_.shutdown(what, ec);
    }

    // A connection that ends without a word from the agent would look cut
    // off to a client that waits for close_notify (RFC 8446, 6.1).
    void close(error_code& ec) {
        notifyClose();
        socket_.close(ec);
    }

private:
    // The first non-empty buffer: one record written at a time is what a
    // partial write is. The loop hands over one buffer sequence per reply,
    // which writes as several records: gathered, see below.
    template <class Buffer, class Buffers>
    Buffer firstBuffer(const Buffers& buffers) {
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            const Buffer buffer(*it);
            if (buffer.size() > 0) {
                if constexpr (std::is_same_v<Buffer, asio::const_buffer>) {
                    // A small reply (head and body in several pieces) goes out
                    // as one record rather than one per piece.
                    const std::size_t total = asio::buffer_size(buffers);
                    if (total > buffer.size() && total <= kGatherLimit) {
                        gathered_.resize(total);
                        asio::buffer_copy(asio::buffer(gathered_), buffers);
                        return asio::const_buffer(gathered_.data(), gathered_.size());
                    }
                }
                return buffer;
            }
        }
        return Buffer();
    }

    static constexpr std::size_t kGatherLimit = 16 * 1024;

    template <bool Write>
    struct Transfer {
        using Buffer = std::conditional_t<Write, asio::const_buffer, asio::mutable_buffer>;
        SecureStream* stream;
        Buffer buffer;
        bool waited = false;
        std::optional<std::pair<error_code, std::size_t>> result = std::nullopt;

        template <class Self>
        void operator()(Self& self, error_code ec = {}) {
            if (result) {  // completed at once, now outside the initiation
                const auto [code, n] = *result;
                if (Write) stream->releaseGathered();
                self.complete(code, n);
                return;
            }
            if (ec) return finish(self, ec, 0);
            if (buffer.size() == 0) return finish(self, error_code{}, 0);
            SSL* ssl = stream->ssl_.get();
            std::size_t n = 0;
            ERR_clear_error();
            errno = 0;
            int rc;
            if constexpr (Write) {
                rc = SSL_write_ex(ssl, buffer.data(), buffer.size(), &n);
            } else {
                rc = SSL_read_ex(ssl, buffer.data(), buffer.size(), &n);
            }
            if (rc == 1) return finish(self, error_code{}, n);
            const int kind = SSL_get_error(ssl, rc);
            if (kind == SSL_ERROR_SYSCALL || kind == SSL_ERROR_SSL) stream->broken_ = true;
            switch (kind) {
                case SSL_ERROR_WANT_READ:
                    waited = true;
                    stream->socket_.async_wait(asio::socket_base::wait_read, std::move(self));
                    return;
                case SSL_ERROR_WANT_WRITE:
                    waited = true;
                    stream->socket_.async_wait(asio::socket_base::wait_write, std::move(self));
                    return;
                default:
                    return finish(self, failure(ssl, rc), 0);
            }
        }

        template <class Self>
        void finish(Self& self, error_code ec, std::size_t n) {
            if (waited) {
                if (Write) stream->releaseGathered();
                self.complete(ec, n);
                return;
            }
            // Never complete inside the initiating call.
            result = std::pair{ec, n};
            asio::post(stream->socket_.get_executor(), std::move(self));
        }
    };

    // Sends close_notify once, without waiting: the socket does not block, so
    // a full buffer only loses the notice. Not after a fatal error, when the
    // connection is beyond repair and OpenSSL forbids it.
    void notifyClose() {
        SSL* ssl = ssl_.get();
        if (broken_ || SSL_is_init_finished(ssl) != 1 || (SSL_get_shutdown(ssl) & SSL_SENT_SHUTDOWN) != 0) return;
        ERR_clear_error();
        SSL_shutdown(ssl);
        ERR_clear_error();
    }

    void releaseGathered() {
        if (!gathered_.empty()) {
            gathered_.clear();
            gathered_.shrink_to_fit();
        }
    }

    tcp::socket socket_;
    SslPtr ssl_;
    std::string gathered_;
    bool broken_ = false;  // a fatal TLS error happened
};

// The handshake; nothing or why it failed.
asio::awaitable<std::optional<std::string>> handshake(tcp::socket& socket, SSL* ssl) {
    for (;;) {
        ERR_clear_error();
        errno = 0;
        const int rc = SSL_accept(ssl);
        if (rc == 1) co_return std::nullopt;
        const int kind = SSL_get_error(ssl, rc);
        if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
            auto [ec] = co_await socket.async_wait(
                kind == SSL_ERROR_WANT_READ ? asio::socket_base::wait_read : asio::socket_base::wait_write,
                asio::as_tuple(asio::use_awaitable));
            if (ec) co_return net::systemMessage(ec);
            continue;
        }
        // A client that leaves mid-handshake: an end of stream OpenSSL was
        // told to take as a closure, or the socket's own error.
        if ((kind == SSL_ERROR_SYSCALL || kind == SSL_ERROR_ZERO_RETURN) && ERR_peek_error() == 0) {
            co_return errno != 0 ? sys::ErrorText(errno) : std::string("connection closed");
        }
        std::string reason = takeErrors("handshake failed");
        const long verified = SSL_get_verify_result(ssl);
        if (verified != X509_V_OK) reason += ": " + std::string(X509_verify_cert_error_string(verified));
        co_return reason;
    }
}

}  // namespace

Result<std::shared_ptr<const Credentials>> loadCredentials(const Settings& settings) {
    try {
        return load(settings);
    } catch (const std::exception& e) {
        return Error{std::string("TLS: ") + e.what()};
    }
}

asio::awaitable<void> serveSecure(std::shared_ptr<const Credentials> credentials, tcp::socket socket,
                                  const Handler& handler, ServerOptions options,
                                  std::string (*describe)(const error_code&), SourceLog& failures) {
    error_code ec;
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec) co_return;
    SslPtr ssl(SSL_new(credentials->context()));
    ERR_clear_error();
    if (!ssl || SSL_set_fd(ssl.get(), socket.native_handle()) != 1) co_return;
    if (const auto failed = co_await handshake(socket, ssl.get())) {
        // A port probe that connects and leaves without a byte is no
        // handshake; everything else is worth a line.
        if (BIO_number_read(SSL_get_rbio(ssl.get())) > 0) {
            try {
                failures.Note(peer.address(), "tls: handshake with " + net::endpointText(peer) + " failed: " + *failed);
            } catch (...) {
                // Out of memory for a log line: the connection closes all the same.
            }
        }
        socket.close(ec);
        co_return;
    }
    co_await serveConnection(SecureStream(std::move(socket), std::move(ssl)), handler, options, describe);
}

}  // namespace qelva::http::tls
