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
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "internal/http/connection.h"
#include "internal/http/tls/pem.h"
#include "internal/http/tls/tls.h"
#include "internal/log/log.h"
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
    X(ASN1_STRING_get0_data) X(ASN1_STRING_length) X(ASN1_TIME_to_tm) X(BIO_free) X(BIO_new_mem_buf)      \
    X(BIO_number_read) X(ERR_clear_error) X(ERR_get_error) X(ERR_peek_error) X(ERR_peek_last_error)       \
    X(ERR_reason_error_string) X(EVP_PKEY_free) X(EVP_sha256) X(OPENSSL_sk_new_null) X(OPENSSL_sk_num) X(OPENSSL_sk_pop_free) \
    X(OPENSSL_sk_push) X(PEM_read_bio_PrivateKey) X(PEM_read_bio_X509) X(PEM_read_bio_X509_AUX)           \
    X(PEM_read_bio_X509_CRL) X(SSL_CTX_check_private_key) X(SSL_CTX_ctrl) X(SSL_CTX_free)                  \
    X(SSL_CTX_get_cert_store) X(SSL_CTX_new) X(SSL_CTX_set_cipher_list) X(SSL_CTX_set_ciphersuites)       \
    X(SSL_CTX_set_client_CA_list) X(SSL_CTX_set_num_tickets) X(SSL_CTX_set_options)                       \
    X(SSL_CTX_set_security_level) X(SSL_CTX_set_verify) X(SSL_CTX_set_verify_depth)                       \
    X(SSL_CTX_use_PrivateKey) X(SSL_CTX_use_certificate) X(SSL_accept) X(SSL_free) X(SSL_free_buffers)    \
    X(SSL_get0_peer_certificate) X(SSL_get_error) X(SSL_get_rbio) X(SSL_get_shutdown)                     \
    X(SSL_get_verify_result) X(SSL_has_pending) X(SSL_is_init_finished) X(SSL_new) X(SSL_read_ex)         \
    X(SSL_set_fd) X(SSL_shutdown) X(SSL_write_ex) X(TLS_server_method) X(X509_CRL_free)                   \
    X(X509_CRL_get0_nextUpdate) X(X509_CRL_get_issuer) X(X509_NAME_ENTRY_get_data) X(X509_NAME_cmp)       \
    X(X509_NAME_dup) X(X509_NAME_free) X(X509_NAME_get_entry) X(X509_NAME_get_index_by_NID)               \
    X(X509_NAME_oneline) X(X509_STORE_CTX_get0_chain) X(X509_STORE_CTX_get_current_cert) X(X509_STORE_CTX_get_error)                \
    X(X509_STORE_CTX_get_error_depth)            \
    X(X509_STORE_CTX_set_error) X(X509_STORE_add_cert) X(X509_STORE_add_crl) X(X509_STORE_set_flags)      \
    X(X509_cmp_current_time) X(X509_digest) X(X509_free) X(X509_get0_notAfter) X(X509_get0_notBefore)     \
    X(X509_get_extended_key_usage) X(X509_get_extension_flags) X(X509_get_subject_name)                   \
    X(X509_verify_cert_error_string)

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

// One loaded set of files: a TLS context that nothing changes once made.
class Context {
public:
    explicit Context(SSL_CTX* context) : context_(context) {}
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    ~Context() { SSL_CTX_free(context_); }
    SSL_CTX* get() const { return context_; }

private:
    SSL_CTX* context_;
};

// The end of a PEM file ends what was read; any other failure is a fault.
bool endedCleanly() {
    const unsigned long last = ERR_peek_last_error();
    return last == 0 || (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE);
}

std::string nameText(const X509_NAME* name) {
    char text[256];
    if (X509_NAME_oneline(name, text, sizeof text) == nullptr) return "an unreadable name";
    return text;
}

// The groups a file may be shared with: the agent's own and the ones it
// belongs to (a host's key group, such as ssl-cert, is a common way to hand
// keys to services).
bool agentsGroup(gid_t group) {
    if (group == ::getegid()) return true;
    const int count = ::getgroups(0, nullptr);
    if (count <= 0) return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    const int got = ::getgroups(count, groups.data());
    return got > 0 && std::find(groups.begin(), groups.begin() + got, group) != groups.begin() + got;
}

std::string groupName(gid_t group) {
    std::vector<char> buffer(16384);
    struct group entry{};
    struct group* found = nullptr;
    if (::getgrgid_r(group, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        return found->gr_name;
    }
    return std::to_string(group);
}

// A private key that another user may read or change is a key that may be
// someone else's too: the agent does not serve with it.
Result<> keyKeptPrivate(const std::string& path) {
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0) {
        return Error{"QELVA_AGENT_TLS_KEY: stat " + path + ": " + sys::ErrorText(errno)};
    }
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    const std::string head = "QELVA_AGENT_TLS_KEY: " + path + ": ";
    if ((info.st_mode & S_IWOTH) != 0) {
        return Error{head + "the key file is writable by every user (mode " + mode + "); mend with chmod 0640 " + path};
    }
    if ((info.st_mode & S_IROTH) != 0) {
        return Error{head + "the key file is readable by every user (mode " + mode + "); mend with chmod 0640 " + path};
    }
    if ((info.st_mode & (S_IRGRP | S_IWGRP)) != 0 && !agentsGroup(info.st_gid)) {
        return Error{head + "the key file is open to group " + groupName(info.st_gid) + " (mode " + mode +
                     "), not the agent's; mend with chgrp " + groupName(::getegid()) + " " + path +
                     ", or chmod 0600 " + path};
    }
    return {};
}

// Whether the chain at hand may stand for a controller: a client
// certificate must say it is for client authentication. One without any
// extended key usage could be anything, an agent's own certificate among
// them, which any script on that agent can read.
//
// The trusted CA itself is checked against a CRL only where one of its issuer
// is at hand: an intermediate of the bundle is trusted as it stands, and its
// revocation is its issuer's business (taking it out of the bundle revokes it
// here).
int verifyClient(int ok, X509_STORE_CTX* store) {
    const int depth = X509_STORE_CTX_get_error_depth(store);
    if (ok != 1) {
        const STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(store);
        const int top = chain ? OPENSSL_sk_num(reinterpret_cast<const OPENSSL_STACK*>(chain)) - 1 : -1;
        if (X509_STORE_CTX_get_error(store) == X509_V_ERR_UNABLE_TO_GET_CRL && depth == top && top > 0) {
            X509_STORE_CTX_set_error(store, X509_V_OK);
            return 1;
        }
        return ok;
    }
    if (depth != 0) return ok;
    X509* certificate = X509_STORE_CTX_get_current_cert(store);
    if (certificate == nullptr) return ok;
    const std::uint32_t flags = X509_get_extension_flags(certificate);
    if ((flags & EXFLAG_XKUSAGE) == 0 || (X509_get_extended_key_usage(certificate) & XKU_SSL_CLIENT) == 0) {
        X509_STORE_CTX_set_error(store, X509_V_ERR_INVALID_PURPOSE);
        return 0;
    }
    return ok;
}

Result<std::shared_ptr<const Context>> load(const Settings& settings) {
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
    if (!settings.crlFile.empty() && settings.clientCaFile.empty()) {
        return Error{"QELVA_AGENT_TLS_CRL: set without QELVA_AGENT_TLS_CLIENT_CA; the CRLs revoke client "
                     "certificates, which only a client CA asks for"};
    }
    if (Result<> loaded = loadLibrary(); !loaded) return loaded.error();
    ERR_clear_error();
    ContextPtr context(SSL_CTX_new(TLS_server_method()));
    if (!context) return Error{"TLS: " + takeErrors("cannot make a TLS context")};
    SSL_CTX* ctx = context.get();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    // The host's openssl.cnf does not decide what keys and digests are
    // strong enough: level 2 (RSA and DH of 2048 bits, no SHA-1 signatures).
    SSL_CTX_set_security_level(ctx, 2);
    // No renegotiation, no compression; our order of suites; a client that
    // closes without close_notify is a client that went away, as on plain TCP
    // (every request is framed, so nothing can be cut short unseen). No
    // session is kept between connections: the agent keeps no state.
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                                 SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(ctx, 0);
    // Record buffers only while a record is in flight; a write may be retried
    // from a buffer that moved. The chain sent is the certificate file's own:
    // never one built from the client CAs, whose root a client has no use
    // for and which would tell who the controllers trust.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_NO_AUTO_CHAIN);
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
        if (!endedCleanly()) {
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
    if (Result<> kept = keyKeptPrivate(settings.keyFile); !kept) return kept.error();

    if (!settings.clientCaFile.empty()) {
        const std::string& caFile = settings.clientCaFile;
        auto caText = readFile("QELVA_AGENT_TLS_CLIENT_CA", caFile);
        if (!caText) return caText.error();
        const Result<std::vector<PemBlock>> blocks = ParsePem(*caText);
        if (!blocks) return Error{"QELVA_AGENT_TLS_CLIENT_CA: " + caFile + ": " + blocks.error().text};
        if (Result<> only = CheckCaBundleBlocks(caFile, *blocks); !only) return only.error();
        BioPtr bio = memoryBio(*caText);
        X509_STORE* store = SSL_CTX_get_cert_store(ctx);
        STACK_OF(X509_NAME)* names = newNameStack();
        if (names == nullptr) return Error{"TLS: out of memory"};
        std::vector<X509Ptr> authorities;
        int current = 0;
        while (X509* ca = PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr)) {
            authorities.emplace_back(ca);
            X509_NAME* name = X509_NAME_dup(X509_get_subject_name(ca));
            if (X509_STORE_add_cert(store, ca) != 1 || name == nullptr || pushName(names, name) == 0) {
                X509_NAME_free(name);
                freeNames(names);
                return Error{"QELVA_AGENT_TLS_CLIENT_CA: " + caFile + ": " + takeErrors("unusable")};
            }
            if (X509_cmp_current_time(X509_get0_notAfter(ca)) > 0) ++current;
        }
        if (authorities.empty() || !endedCleanly()) {
            freeNames(names);
            return Error{"QELVA_AGENT_TLS_CLIENT_CA: " + caFile + ": " +
                         (authorities.empty() ? std::string("no PEM certificate") : takeErrors("unreadable"))};
        }
        ERR_clear_error();
        if (current == 0) {
            freeNames(names);
            return Error{"QELVA_AGENT_TLS_CLIENT_CA: " + caFile + ": every CA certificate in it has expired"};
        }
        // The names go to the client, which picks its certificate by them.
        SSL_CTX_set_client_CA_list(ctx, names);
        // A CA of the bundle is trusted as it stands, a root or an
        // intermediate: the bundle says whom the operator trusts.
        unsigned long flags = X509_V_FLAG_PARTIAL_CHAIN;

        if (!settings.crlFile.empty()) {
            const std::string& crlFile = settings.crlFile;
            auto crlText = readFile("QELVA_AGENT_TLS_CRL", crlFile);
            if (!crlText) return crlText.error();
            const Result<std::vector<PemBlock>> crlBlocks = ParsePem(*crlText);
            if (!crlBlocks) return Error{"QELVA_AGENT_TLS_CRL: " + crlFile + ": " + crlBlocks.error().text};
            if (Result<> only = CheckCrlBlocks(crlFile, *crlBlocks); !only) return only.error();
            BioPtr crlBio = memoryBio(*crlText);
            std::vector<const X509_NAME*> issuers;
            while (X509_CRL* crl = PEM_read_bio_X509_CRL(crlBio.get(), nullptr, noPassphrase, nullptr)) {
                const std::unique_ptr<X509_CRL, void (*)(X509_CRL*)> owned(crl, [](X509_CRL* c) { X509_CRL_free(c); });
                const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl);
                if (next == nullptr || X509_cmp_current_time(next) <= 0) {
                    return Error{"QELVA_AGENT_TLS_CRL: " + crlFile + ": the CRL of " +
                                 nameText(X509_CRL_get_issuer(crl)) + " is out of date" +
                                 (next ? " since " + timeText(next) : std::string(" (it has no next update)")) +
                                 "; fetch a current one from its CA"};
                }
                if (X509_STORE_add_crl(store, crl) != 1) {
                    return Error{"QELVA_AGENT_TLS_CRL: " + crlFile + ": " + takeErrors("unusable")};
                }
                issuers.push_back(X509_CRL_get_issuer(crl));
            }
            if (!endedCleanly()) return Error{"QELVA_AGENT_TLS_CRL: " + crlFile + ": " + takeErrors("unreadable")};
            ERR_clear_error();
            // Every CA of the bundle has its say: a certificate of one without
            // a CRL would otherwise be refused at each handshake, unexplained.
            for (const X509Ptr& ca : authorities) {
                const X509_NAME* subject = X509_get_subject_name(ca.get());
                const bool covered = std::any_of(issuers.begin(), issuers.end(),
                                                 [&](const X509_NAME* issuer) { return X509_NAME_cmp(issuer, subject) == 0; });
                if (!covered) {
                    return Error{"QELVA_AGENT_TLS_CRL: " + crlFile + ": no CRL of " + nameText(subject) +
                                 ", a CA of QELVA_AGENT_TLS_CLIENT_CA; every CA there needs its CRL"};
                }
            }
            // Each certificate of the chain, not the client's alone.
            flags |= X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL;
        }
        X509_STORE_set_flags(store, flags);
        SSL_CTX_set_verify_depth(ctx, settings.verifyDepth);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verifyClient);
    }
    return std::shared_ptr<const Context>(std::make_shared<Context>(context.release()));
}

// What identifies a file's content without reading it: a renewal replaces a
// file by rename (another identity) or rewrites it (another time or size).
struct Stamp {
    bool present = false;
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t modifiedSeconds = 0;
    long modifiedNanoseconds = 0;
    off_t size = 0;
    bool operator==(const Stamp&) const = default;
};

Stamp stampOf(const std::string& path) {
    Stamp stamp;
    struct stat info{};
    if (path.empty() || ::stat(path.c_str(), &info) != 0) return stamp;
    stamp.present = true;
    stamp.device = info.st_dev;
    stamp.inode = info.st_ino;
    stamp.modifiedSeconds = info.st_mtim.tv_sec;
    stamp.modifiedNanoseconds = info.st_mtim.tv_nsec;
    stamp.size = info.st_size;
    return stamp;
}

using Stamps = std::array<Stamp, 4>;

Stamps stampsOf(const Settings& settings) {
    return {stampOf(settings.certificateFile), stampOf(settings.keyFile), stampOf(settings.clientCaFile),
            stampOf(settings.crlFile)};
}

}  // namespace

// The set in use and the files it came from. A new connection asks for the
// set (current); at most once a second that looks at the files, and a change
// loads a new set for the connections that follow. Connections hold the set
// they began with for as long as they last.
class Credentials {
public:
    Credentials(Settings settings, std::shared_ptr<const Context> context, Stamps stamps)
        : settings_(std::move(settings)), context_(std::move(context)), loaded_(stamps), tried_(stamps) {
        checked_.store(Clock::now().time_since_epoch().count());
    }

    std::shared_ptr<const Context> current() const {
        const auto now = Clock::now();
        const Clock::duration last(checked_.load(std::memory_order_relaxed));
        if (now.time_since_epoch() - last < std::chrono::seconds(1)) return context_.load();
        // One thread looks; the others go on with the set in use.
        std::unique_lock lock(checking_, std::try_to_lock);
        if (!lock.owns_lock()) return context_.load();
        checked_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
        const Stamps stamps = stampsOf(settings_);
        if (stamps == loaded_ || stamps == tried_) return context_.load();
        tried_ = stamps;
        Result<std::shared_ptr<const Context>> fresh = Error{""};
        try {
            fresh = load(settings_);
        } catch (const std::exception& e) {
            fresh = Error{std::string("TLS: ") + e.what()};
        }
        try {
            if (!fresh) {
                log::Printf("tls: the TLS files changed but cannot be used, the ones loaded before stay in use: " +
                            fresh.error().text);
                return context_.load();
            }
            loaded_ = stamps;
            context_.store(std::move(fresh).value());
            log::Printf("tls: the TLS files changed; new connections use them");
        } catch (...) {
            // Out of memory for a line: the set stays what it now is.
        }
        return context_.load();
    }

private:
    using Clock = std::chrono::steady_clock;
    const Settings settings_;
    mutable std::atomic<std::shared_ptr<const Context>> context_;
    mutable std::atomic<Clock::rep> checked_{0};
    mutable std::mutex checking_;  // held by the one thread that looks at the files
    mutable Stamps loaded_;        // the files of the set in use
    mutable Stamps tried_;         // the files last tried, loaded or not: logged once a change
};

namespace {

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

    SecureStream(tcp::socket socket, SslPtr ssl, std::optional<ClientIdentity> client)
        : socket_(std::move(socket)), ssl_(std::move(ssl)), client_(std::move(client)) {}

    // The client's certificate, when one was asked for.
    const ClientIdentity* client() const { return client_ ? &*client_ : nullptr; }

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
    std::optional<ClientIdentity> client_;
    std::string gathered_;
    bool broken_ = false;  // a fatal TLS error happened
};

// The handshake; nothing or why it failed. No TLS state is made before the
// client sends its first byte, and what the library buffered is given back
// while it waits for the next: a client that stalls costs a socket and this
// coroutine, about what an idle plain connection costs.
asio::awaitable<std::optional<std::string>> handshake(tcp::socket& socket, const Context& context, SslPtr& ssl) {
    {
        auto [ec] = co_await socket.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return net::systemMessage(ec);
    }
    ERR_clear_error();
    ssl.reset(SSL_new(context.get()));
    if (!ssl || SSL_set_fd(ssl.get(), socket.native_handle()) != 1) co_return takeErrors("out of memory");
    for (;;) {
        ERR_clear_error();
        errno = 0;
        const int rc = SSL_accept(ssl.get());
        if (rc == 1) co_return std::nullopt;
        const int kind = SSL_get_error(ssl.get(), rc);
        if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
            if (kind == SSL_ERROR_WANT_READ) SSL_free_buffers(ssl.get());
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
        const long verified = SSL_get_verify_result(ssl.get());
        if (verified != X509_V_OK) reason += ": " + std::string(X509_verify_cert_error_string(verified));
        co_return reason;
    }
}

// The client's certificate as the run log names it; none without one.
std::optional<ClientIdentity> clientOf(SSL* ssl) {
    X509* certificate = SSL_get0_peer_certificate(ssl);
    if (certificate == nullptr) return std::nullopt;
    ClientIdentity client;
    const X509_NAME* subject = X509_get_subject_name(certificate);
    const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (at >= 0) {
        const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
        if (data != nullptr) {
            client.subject = "CN=" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                                                 static_cast<std::size_t>(ASN1_STRING_length(data)));
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (X509_digest(certificate, EVP_sha256(), digest, &size) == 1) {
        static constexpr char kHex[] = "0123456789abcdef";
        for (unsigned int i = 0; i < size; ++i) {
            client.sha256 += kHex[digest[i] >> 4];
            client.sha256 += kHex[digest[i] & 0xF];
        }
    }
    ERR_clear_error();
    return client;
}

}  // namespace

Result<std::shared_ptr<const Credentials>> loadCredentials(const Settings& settings) {
    try {
        // Looked at before reading: a change while the files are read is
        // then a change still to pick up.
        const Stamps stamps = stampsOf(settings);
        Result<std::shared_ptr<const Context>> context = load(settings);
        if (!context) return context.error();
        return std::shared_ptr<const Credentials>(
            std::make_shared<Credentials>(settings, std::move(context).value(), stamps));
    } catch (const std::exception& e) {
        return Error{std::string("TLS: ") + e.what()};
    }
}

asio::awaitable<void> serveSecure(std::shared_ptr<const Credentials> credentials, tcp::socket socket,
                                  const Handler& handler, ServerOptions options,
                                  std::string (*describe)(const error_code&), SourceLog& failures,
                                  Handshake limits) {
    using namespace asio::experimental::awaitable_operators;
    error_code ec;
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec) co_return;
    std::shared_ptr<const Context> context = credentials->current();
    credentials.reset();
    SslPtr ssl;
    std::optional<std::string> failed;
    {
        asio::steady_timer deadline(socket.get_executor(), limits.timeout);
        auto ended = co_await (handshake(socket, *context, ssl) ||
                               deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (ended.index() == 0) {
            failed = std::get<0>(std::move(ended));
        } else {
            failed = "no handshake within " + formatDuration(limits.timeout);
        }
    }
    limits.place.release();
    context.reset();
    if (failed) {
        // A port probe that connects and leaves without a byte is no
        // handshake; everything else is worth a line, one a minute for each
        // source and kind of failure.
        const bool spoke = ssl && BIO_number_read(SSL_get_rbio(ssl.get())) > 0;
        const bool late = failed->starts_with("no handshake within");
        if (spoke || late) {
            try {
                failures.Note(peer.address(), *failed,
                              "tls: handshake with " + net::endpointText(peer) + " failed: " + *failed);
            } catch (...) {
                // Out of memory for a log line: the connection closes all the same.
            }
        }
        ssl.reset();
        socket.close(ec);
        co_return;
    }
    std::optional<ClientIdentity> client = clientOf(ssl.get());
    co_await serveConnection(SecureStream(std::move(socket), std::move(ssl), std::move(client)), handler, options,
                             describe);
}

}  // namespace qelva::http::tls
