// TLS served through SChannel, end to end over loopback with the system's
// own TLS client: what only a Windows host can show. Wine's SChannel has no
// server side (AcceptSecurityContext is not implemented there, and its key
// store keeps no named keys), so under Wine the TlsHost cases are skipped
// with that reason; on a Windows host none may be.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <winternl.h>
#include <wincrypt.h>
#include <ncrypt.h>
#include <subauth.h>
#define SCHANNEL_USE_BLACKLISTS
#include <schannel.h>
#define SECURITY_WIN32
#include <security.h>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/http/tls/schannel_credentials_windows.h"
#include "internal/http/server.h"
#include "internal/sys/wide.h"
#include "tests/runner/wine.h"
#include "tls_data.h"

namespace qelva::http::tls {
namespace {

namespace data = qelva::tlsdata;

constexpr std::string_view kWineCannotServe =
    "Wine's SChannel cannot act as a TLS server (AcceptSecurityContext is not implemented; its CNG key store "
    "refuses named keys); run this program on a Windows host";

class TempFile {
public:
    explicit TempFile(std::string_view content) {
        static std::atomic<int> counter{0};
        wchar_t directory[MAX_PATH];
        GetTempPathW(MAX_PATH, directory);
        path_ = sys::Narrow(directory) + "qelva-tls-host-" + std::to_string(GetCurrentProcessId()) + "-" +
                std::to_string(counter++) + ".pem";
        HANDLE file = CreateFileW(sys::Wide(path_).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        DWORD written = 0;
        WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
        CloseHandle(file);
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() { DeleteFileW(sys::Wide(path_).c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The agent's server with TLS on 127.0.0.1, on a thread of its own, serving
// "ok" on every path.
class TlsServer {
public:
    explicit TlsServer(std::shared_ptr<const Credentials> credentials)
        : server_(
              [](ResponseWriter& writer, Request&) -> boost::asio::awaitable<void> {
                  writer.SetHeader("Content-Type", "text/plain");
                  writer.WriteHeader(200);
                  (void)co_await writer.Write("ok");
              },
              ServerOptions{}, access(std::move(credentials))) {
        const Result<> listening = server_.Listen(":0");
        EXPECT_TRUE(listening) << listening.error().text;
        thread_ = std::thread([this] { (void)server_.Serve(1); });
    }
    ~TlsServer() {
        server_.Stop();
        thread_.join();
    }
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;
    std::uint16_t port() const { return server_.Port(); }

private:
    static Access access(std::shared_ptr<const Credentials> credentials) {
        Access access;
        access.host = Access::Host{boost::asio::ip::make_address("127.0.0.1"), "127.0.0.1"};
        access.tls = std::move(credentials);
        return access;
    }
    Server server_;
    std::thread thread_;
};

SOCKET connectTo(std::uint16_t port) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    DWORD timeout = 10000;  // a hung server fails the case instead of the run
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    return s;
}

bool sendAll(SOCKET s, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const int sent = send(s, p, static_cast<int>(size), 0);
        if (sent <= 0) return false;
        p += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

struct Exchange {
    std::string reply;          // decrypted bytes the server sent
    std::string failure;        // why the client gave up, if it did
    DWORD protocol = 0;         // negotiated, SP_PROT_*_CLIENT
};

// One request over a TLS connection made by the system's client: the
// server's certificate is not checked (a test CA), `client` is offered when
// the server asks for one.
Exchange tlsRequest(std::uint16_t port, DWORD protocols, const CERT_CONTEXT* client, std::string_view request) {
    Exchange out;
    SCHANNEL_CRED settings{};
    settings.dwVersion = SCHANNEL_CRED_VERSION;
    settings.grbitEnabledProtocols = protocols;
    settings.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
    if (client) {
        settings.cCreds = 1;
        settings.paCred = &client;
    }
    CredHandle credential;
    TimeStamp expiry;
    SECURITY_STATUS status = AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND,
                                                       nullptr, &settings, nullptr, nullptr, &credential, &expiry);
    if (status != SEC_E_OK) {
        out.failure = "client credential: " + std::to_string(status);
        return out;
    }
    const SOCKET s = connectTo(port);
    if (s == INVALID_SOCKET) {
        FreeCredentialsHandle(&credential);
        out.failure = "connect failed";
        return out;
    }
    const ULONG flags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                        ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_MANUAL_CRED_VALIDATION;
    CtxtHandle context;
    bool haveContext = false;
    std::vector<char> incoming;
    char chunk[16384];
    auto receive = [&]() {
        const int got = recv(s, chunk, sizeof chunk, 0);
        if (got <= 0) return false;
        incoming.insert(incoming.end(), chunk, chunk + got);
        return true;
    };
    // The handshake, driven by the client; `postHandshake` feeds a message
    // that arrived after it (a TLS 1.3 ticket).
    auto step = [&](bool first) {
        SecBuffer in[2] = {{static_cast<ULONG>(incoming.size()), SECBUFFER_TOKEN, incoming.data()},
                           {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc inDescription{SECBUFFER_VERSION, 2, in};
        SecBuffer token{0, SECBUFFER_TOKEN, nullptr};
        SecBufferDesc outDescription{SECBUFFER_VERSION, 1, &token};
        ULONG attributes = 0;
        const SECURITY_STATUS result =
            InitializeSecurityContextW(&credential, first ? nullptr : &context, const_cast<wchar_t*>(L"localhost"),
                                       flags, 0, 0, first ? nullptr : &inDescription, 0, &context, &outDescription,
                                       &attributes, &expiry);
        if (first && (result == SEC_I_CONTINUE_NEEDED || result == SEC_E_OK)) haveContext = true;
        if (token.pvBuffer && token.cbBuffer) sendAll(s, token.pvBuffer, token.cbBuffer);
        if (token.pvBuffer) FreeContextBuffer(token.pvBuffer);
        if (!first && result != SEC_E_INCOMPLETE_MESSAGE) {
            const std::size_t rest = in[1].BufferType == SECBUFFER_EXTRA ? in[1].cbBuffer : 0;
            incoming.erase(incoming.begin(), incoming.end() - static_cast<std::ptrdiff_t>(rest));
        }
        return result;
    };
    status = step(true);
    while (status == SEC_I_CONTINUE_NEEDED || status == SEC_E_INCOMPLETE_MESSAGE ||
           status == SEC_I_INCOMPLETE_CREDENTIALS) {
        if (status == SEC_I_INCOMPLETE_CREDENTIALS) {
            status = step(false);  // asked for a certificate: go on with what was given
            continue;
        }
        if ((status == SEC_E_INCOMPLETE_MESSAGE || incoming.empty()) && !receive()) {
            out.failure = "the server closed the connection during the handshake";
            break;
        }
        status = step(false);
    }
    if (out.failure.empty() && status != SEC_E_OK) out.failure = "handshake: " + std::to_string(status);
    if (out.failure.empty()) {
        SecPkgContext_ConnectionInfo info{};
        QueryContextAttributesW(&context, SECPKG_ATTR_CONNECTION_INFO, &info);
        out.protocol = info.dwProtocol;
        SecPkgContext_StreamSizes sizes{};
        QueryContextAttributesW(&context, SECPKG_ATTR_STREAM_SIZES, &sizes);
        std::vector<char> record(sizes.cbHeader + request.size() + sizes.cbTrailer);
        std::memcpy(record.data() + sizes.cbHeader, request.data(), request.size());
        SecBuffer buffers[4] = {{sizes.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
                                {static_cast<ULONG>(request.size()), SECBUFFER_DATA, record.data() + sizes.cbHeader},
                                {sizes.cbTrailer, SECBUFFER_STREAM_TRAILER,
                                 record.data() + sizes.cbHeader + request.size()},
                                {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc description{SECBUFFER_VERSION, 4, buffers};
        if (EncryptMessage(&context, 0, &description, 0) != SEC_E_OK ||
            !sendAll(s, record.data(), buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer))
            out.failure = "cannot send the request";
        // Everything until the server closes.
        bool more = out.failure.empty();
        while (more) {
            if (incoming.empty() && !receive()) break;
            SecBuffer d[4] = {{static_cast<ULONG>(incoming.size()), SECBUFFER_DATA, incoming.data()},
                              {0, SECBUFFER_EMPTY, nullptr},
                              {0, SECBUFFER_EMPTY, nullptr},
                              {0, SECBUFFER_EMPTY, nullptr}};
            SecBufferDesc dd{SECBUFFER_VERSION, 4, d};
            const SECURITY_STATUS r = DecryptMessage(&context, &dd, 0, nullptr);
            if (r == SEC_E_INCOMPLETE_MESSAGE) {
                more = receive();
                continue;
            }
            std::vector<char> extra;
            for (const SecBuffer& b : d) {
                if (b.BufferType == SECBUFFER_DATA) out.reply.append(static_cast<char*>(b.pvBuffer), b.cbBuffer);
                if (b.BufferType == SECBUFFER_EXTRA)
                    extra.assign(static_cast<char*>(b.pvBuffer), static_cast<char*>(b.pvBuffer) + b.cbBuffer);
            }
            incoming = std::move(extra);
            if (r == SEC_I_RENEGOTIATE) {  // a TLS 1.3 ticket: the handshake call takes it
                step(false);
                continue;
            }
            if (r != SEC_E_OK) break;  // the close alert, or a failure
        }
    }
    closesocket(s);
    if (haveContext) DeleteSecurityContext(&context);
    FreeCredentialsHandle(&credential);
    return out;
}

class TlsHost : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        WSADATA wsa;
        WSAStartup(MAKEWORD(2, 2), &wsa);
    }
    void SetUp() override {
        if (test::underWine()) GTEST_SKIP() << kWineCannotServe;
    }

    static std::shared_ptr<const Credentials> load(std::string_view cert, std::string_view key,
                                                   std::string_view clientCa = {}) {
        TempFile certFile(cert), keyFile(key);
        std::optional<TempFile> caFile;
        Settings settings;
        settings.certificateFile = certFile.path();
        settings.keyFile = keyFile.path();
        if (!clientCa.empty()) {
            caFile.emplace(clientCa);
            settings.clientCaFile = caFile->path();
        }
        auto loaded = loadCredentials(settings);
        if (!loaded) {
            ADD_FAILURE() << loaded.error().text;
            return nullptr;
        }
        return *loaded;
    }
};

// Under Wine, whose CNG store keeps no named key, the RSA key goes into a
// legacy container instead (Wine's SChannel wants a key to take the
// credential, though it cannot serve with it).
Result<> storeKeyTheWineWay(const CERT_CONTEXT* cert, const PrivateKey&) {
    auto blocks = ParsePem(data::server_rsa_pkcs1_key);
    const Bytes& der = blocks->at(0).der;
    BYTE* blob = nullptr;
    DWORD size = 0;
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, PKCS_RSA_PRIVATE_KEY, der.data(), static_cast<DWORD>(der.size()),
                             CRYPT_DECODE_ALLOC_FLAG, nullptr, &blob, &size))
        return Error{"decode"};
    static const std::wstring container = L"qelva-tls-host-test-" + std::to_wstring(GetCurrentProcessId());
    HCRYPTPROV provider = 0;
    CryptAcquireContextW(&provider, container.c_str(), nullptr, PROV_RSA_FULL, CRYPT_DELETEKEYSET);
    if (!CryptAcquireContextW(&provider, container.c_str(), nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET))
        return Error{"container"};
    HCRYPTKEY key = 0;
    const bool imported = CryptImportKey(provider, blob, size, 0, 0, &key);
    LocalFree(blob);
    if (key) CryptDestroyKey(key);
    CryptReleaseContext(provider, 0);
    if (!imported) return Error{"import"};
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = const_cast<wchar_t*>(container.c_str());
    info.dwProvType = PROV_RSA_FULL;
    info.dwKeySpec = AT_KEYEXCHANGE;
    if (!CertSetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, 0, &info)) return Error{"property"};
    return {};
}

// Plain HTTP, or a broken hello, to the TLS port: this much runs under Wine
// too, whose SChannel fails every server handshake.
TEST(TlsFailedHandshake, PlainHttpGetsNoByteAndAClosedConnection) {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    TempFile cert(data::server_rsa_crt), key(data::server_rsa_pkcs1_key);
    auto loaded =
        LoadPemCertificate(cert.path(), key.path(), test::underWine() ? &storeKeyTheWineWay : &StoreKeyForCertificate);
    ASSERT_TRUE(loaded) << loaded.error().text;
    auto made = Credentials::Make(std::move(loaded).value(), nullptr);
    ASSERT_TRUE((made)) << made.error().text;
    TlsServer server(*made);
    for (const std::string_view request : {std::string_view("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"),
                                           std::string_view("\x16\x03\x01\x00\x05hello")}) {
        const SOCKET s = connectTo(server.port());
        ASSERT_NE(s, INVALID_SOCKET);
        ASSERT_TRUE(sendAll(s, request.data(), request.size()));
        char chunk[4096];
        std::string back;
        int got;
        while ((got = recv(s, chunk, sizeof chunk, 0)) > 0) back.append(chunk, static_cast<std::size_t>(got));
        EXPECT_EQ(back, "");
        EXPECT_EQ(got, 0) << WSAGetLastError();  // closed, not timed out
        closesocket(s);
    }
}

constexpr std::string_view kHealth = "GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";

TEST_F(TlsHost, ServesOverTls12And13WithEitherKeyKind) {
    const std::pair<std::string_view, std::string_view> pairs[] = {
        {data::server_ec_crt, data::server_ec_pkcs8_key}, {data::server_rsa_crt, data::server_rsa_pkcs1_key}};
    for (const auto& [cert, key] : pairs) {
        const auto credentials = load(cert, key);
        ASSERT_NE(credentials, nullptr);
        TlsServer server(credentials);
        for (const DWORD protocol : {DWORD(SP_PROT_TLS1_2_CLIENT), DWORD(SP_PROT_TLS1_3_CLIENT)}) {
            const Exchange exchange = tlsRequest(server.port(), protocol, nullptr, kHealth);
            EXPECT_EQ(exchange.failure, "") << protocol;
            EXPECT_EQ(exchange.protocol, protocol);
            EXPECT_TRUE(exchange.reply.starts_with("HTTP/1.1 200 OK\r\n")) << exchange.reply;
            EXPECT_TRUE(exchange.reply.ends_with("\r\n\r\nok")) << exchange.reply;
        }
    }
}

TEST_F(TlsHost, RefusesOlderProtocols) {
    const auto credentials = load(data::server_ec_crt, data::server_ec_pkcs8_key);
    ASSERT_NE(credentials, nullptr);
    TlsServer server(credentials);
    for (const DWORD protocol : {DWORD(SP_PROT_TLS1_0_CLIENT), DWORD(SP_PROT_TLS1_1_CLIENT)}) {
        const Exchange exchange = tlsRequest(server.port(), protocol, nullptr, kHealth);
        EXPECT_NE(exchange.failure, "") << protocol;
        EXPECT_EQ(exchange.reply, "");
    }
}

TEST_F(TlsHost, ClientCertificatesIssuedUnderTheBundleOnly) {
    const auto credentials = load(data::server_ec_crt, data::server_ec_pkcs8_key, data::ca_crt);
    ASSERT_NE(credentials, nullptr);
    TlsServer server(credentials);
    // The clients' keys, where SChannel's client takes them from.
    TempFile clientCert(data::client_crt), clientKey(data::client_key), serverCert(data::server_ec_crt),
        serverKey(data::server_ec_pkcs8_key);
    auto client = LoadPemCertificate(clientCert.path(), clientKey.path(), &StoreKeyForCertificate);
    ASSERT_TRUE(client) << client.error().text;
    auto wrongUse = LoadPemCertificate(serverCert.path(), serverKey.path(), &StoreKeyForCertificate);
    ASSERT_TRUE(wrongUse) << wrongUse.error().text;

    for (const DWORD protocol : {DWORD(SP_PROT_TLS1_2_CLIENT), DWORD(SP_PROT_TLS1_3_CLIENT)}) {
        const Exchange good = tlsRequest(server.port(), protocol, client->get(), kHealth);
        EXPECT_EQ(good.failure, "") << protocol;
        EXPECT_TRUE(good.reply.starts_with("HTTP/1.1 200 OK\r\n")) << good.reply;
        // None, or one issued for servers only: no reply, whichever side
        // notices first (under TLS 1.3 the client finishes before the
        // server has checked).
        const Exchange none = tlsRequest(server.port(), protocol, nullptr, kHealth);
        EXPECT_EQ(none.reply, "") << protocol;
        const Exchange other =
            tlsRequest(server.port(), protocol, wrongUse->get(), kHealth);
        EXPECT_EQ(other.reply, "") << protocol;
    }
}

}  // namespace
}  // namespace qelva::http::tls
