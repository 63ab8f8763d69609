// TLS on Windows through the system's SChannel: credentials from PEM files or
// the machine store, the client certificate check, the record work of
// SchannelStream, and serving a connection over it.

#include "internal/http/tls/tls.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/http/connection.h"
#include "internal/http/net.h"
#include "internal/http/tls/schannel_stream_windows.h"

#include <windows.h>
#include <winternl.h>
#include <wincrypt.h>
#include <ncrypt.h>
#include <bcrypt.h>
#include <subauth.h>
#define SCHANNEL_USE_BLACKLISTS
#include <schannel.h>
#define SECURITY_WIN32
#include <security.h>
#include <sspi.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "internal/http/tls/schannel_credentials_windows.h"
#include "internal/http/tls/pem.h"
#include "internal/log/log.h"
#include "internal/sys/error_text.h"
#include "internal/sys/wide.h"

namespace qelva::http::tls {

namespace {

using boost::system::error_code;

std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (const std::uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

std::string lastErrorText() { return sys::ErrorText(static_cast<int>(GetLastError())); }

std::string statusText(SECURITY_STATUS status) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
    return sys::ErrorText(static_cast<int>(status)) + " (" + code + ")";
}

// A whole file, or why it could not be read.
Result<std::string> readFile(const char* setting, const std::string& path) {
    const std::wstring wide = sys::Wide(path);
    HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return Error{std::string(setting) + ": open " + path + ": " + lastErrorText()};
    std::string content;
    char chunk[16384];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, chunk, sizeof chunk, &got, nullptr)) {
            const std::string why = lastErrorText();
            CloseHandle(file);
            return Error{std::string(setting) + ": read " + path + ": " + why};
        }
        if (got == 0) break;
        content.append(chunk, got);
        // Certificate and key files are small; a huge one is a mistake.
        if (content.size() > 16 * 1024 * 1024) {
            CloseHandle(file);
            return Error{std::string(setting) + ": " + path + " is not a PEM file (larger than 16 MiB)"};
        }
    }
    CloseHandle(file);
    return content;
}

struct StoreCloser {
    void operator()(HCERTSTORE store) const { CertCloseStore(store, 0); }
};
using UniqueStore = std::unique_ptr<void, StoreCloser>;


// Every CERTIFICATE block of a PEM file, in a new in-memory store; the first
// one's context is returned beside it.
struct LoadedCertificates {
    UniqueStore store;
    UniqueCertificate first;
    std::size_t count = 0;
};

Result<LoadedCertificates> loadCertificates(const char* setting, const std::string& path) {
    const Result<std::string> content = readFile(setting, path);
    if (!content) return content.error();
    const Result<std::vector<PemBlock>> blocks = ParsePem(*content);
    if (!blocks) return Error{std::string(setting) + ": " + path + ": " + blocks.error().text};
    LoadedCertificates loaded;
    loaded.store.reset(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
    if (!loaded.store) return Error{std::string(setting) + ": cannot make a certificate store: " + lastErrorText()};
    for (const PemBlock& block : *blocks) {
        if (block.label != "CERTIFICATE") continue;
        const CERT_CONTEXT* added = nullptr;
        if (!CertAddEncodedCertificateToStore(loaded.store.get(), X509_ASN_ENCODING, block.der.data(),
                                              static_cast<DWORD>(block.der.size()), CERT_STORE_ADD_ALWAYS,
                                              loaded.count == 0 ? &added : nullptr))
            return Error{std::string(setting) + ": " + path + ": certificate " + std::to_string(loaded.count + 1) +
                         " cannot be read: " + lastErrorText()};
        if (loaded.count == 0) loaded.first.reset(added);
        ++loaded.count;
    }
    if (loaded.count == 0) return Error{std::string(setting) + ": " + path + ": no PEM certificate"};
    return loaded;
}

std::string utcText(const FILETIME& time) {
    SYSTEMTIME t{};
    FileTimeToSystemTime(&time, &t);
    char text[32];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u UTC", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                  t.wSecond);
    return text;
}

std::array<std::uint8_t, 20> thumbprintOf(const CERT_CONTEXT* cert) {
    std::array<std::uint8_t, 20> hash{};
    DWORD size = sizeof hash;
    if (!CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, hash.data(), &size)) hash.fill(0);
    return hash;
}

void append(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> number, std::size_t size) {
    // Big-endian, left-padded to the field's size (DER drops leading zeros).
    while (number.size() > size && !number.empty() && number[0] == 0) number = number.subspan(1);
    out.insert(out.end(), size - std::min(size, number.size()), 0);
    out.insert(out.end(), number.begin(), number.end());
}

template <class Header>
void appendHeader(std::vector<std::uint8_t>& out, const Header& header) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&header);
    out.insert(out.end(), bytes, bytes + sizeof header);
}

std::size_t significantBits(std::span<const std::uint8_t> number) {
    while (!number.empty() && number[0] == 0) number = number.subspan(1);
    if (number.empty()) return 0;
    std::size_t bits = number.size() * 8;
    for (std::uint8_t top = number[0]; !(top & 0x80); top <<= 1) --bits;
    return bits;
}

// The key as the blob CNG imports, with its type.
std::pair<std::vector<std::uint8_t>, LPCWSTR> keyBlob(const PrivateKey& key) {
    std::vector<std::uint8_t> blob;
    if (const auto* rsa = std::get_if<RsaPrivateKey>(&key)) {
        BCRYPT_RSAKEY_BLOB header{};
        header.Magic = BCRYPT_RSAFULLPRIVATE_MAGIC;
        header.BitLength = static_cast<ULONG>(significantBits(rsa->modulus));
        const std::size_t modulus = (header.BitLength + 7) / 8;
        const std::size_t prime1 = (significantBits(rsa->prime1) + 7) / 8;
        const std::size_t prime2 = (significantBits(rsa->prime2) + 7) / 8;
        header.cbPublicExp = static_cast<ULONG>((significantBits(rsa->publicExponent) + 7) / 8);
        header.cbModulus = static_cast<ULONG>(modulus);
        header.cbPrime1 = static_cast<ULONG>(prime1);
        header.cbPrime2 = static_cast<ULONG>(prime2);
        appendHeader(blob, header);
        append(blob, rsa->publicExponent, header.cbPublicExp);
        append(blob, rsa->modulus, modulus);
        append(blob, rsa->prime1, prime1);
        append(blob, rsa->prime2, prime2);
        append(blob, rsa->exponent1, prime1);
        append(blob, rsa->exponent2, prime2);
        append(blob, rsa->coefficient, prime1);
        append(blob, rsa->privateExponent, modulus);
        return {std::move(blob), BCRYPT_RSAFULLPRIVATE_BLOB};
    }
    const auto& ec = std::get<EcPrivateKey>(key);
    BCRYPT_ECCKEY_BLOB header{};
    header.dwMagic = ec.curve == Curve::P256   ? BCRYPT_ECDSA_PRIVATE_P256_MAGIC
                     : ec.curve == Curve::P384 ? BCRYPT_ECDSA_PRIVATE_P384_MAGIC
                                               : BCRYPT_ECDSA_PRIVATE_P521_MAGIC;
    const std::size_t size = CoordinateSize(ec.curve);
    header.cbKey = static_cast<ULONG>(size);
    appendHeader(blob, header);
    append(blob, ec.x, size);
    append(blob, ec.y, size);
    append(blob, ec.privateScalar, size);
    return {std::move(blob), BCRYPT_ECCPRIVATE_BLOB};
}

}  // namespace

// --- Credentials ---------------------------------------------------------

Credentials::~Credentials() {
    if (haveCredential_) FreeCredentialsHandle(&credential_);
    if (clientRoots_) CertCloseStore(clientRoots_, 0);
    if (crls_) CertCloseStore(crls_, 0);
}

Result<> Credentials::VerifyClient(const CERT_CONTEXT* client) const {
    return VerifyClientChain(clientRoots_, client, ClientChecks{verifyDepth_, machineRevocation_}, crls_);
}

ClientIdentity IdentityOf(const CERT_CONTEXT* client) {
    ClientIdentity identity;
    wchar_t name[256];
    const DWORD got = CertGetNameStringW(client, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(szOID_COMMON_NAME), name,
                                         static_cast<DWORD>(std::size(name)));
    if (got > 1) identity.subject = "CN=" + sys::Narrow(std::wstring(name, got - 1));
    BYTE digest[32];
    DWORD size = sizeof digest;
    if (CryptHashCertificate2(BCRYPT_SHA256_ALGORITHM, 0, nullptr, client->pbCertEncoded, client->cbCertEncoded,
                              digest, &size)) {
        static constexpr char kHex[] = "0123456789abcdef";
        for (DWORD i = 0; i < size; ++i) {
            identity.sha256 += kHex[digest[i] >> 4];
            identity.sha256 += kHex[digest[i] & 0xF];
        }
    }
    return identity;
}

Result<> VerifyClientChain(HCERTSTORE roots, const CERT_CONTEXT* client, ClientChecks checks, HCERTSTORE crls) {
    if (!client) return Error{"the client sent no certificate"};
    // A certificate without an extended key usage is good for anything to
    // the system's engine, an agent's own among them: a controller's must say
    // it is for client authentication.
    DWORD usageSize = 0;
    const bool namesUsage = CertGetEnhancedKeyUsage(client, CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, nullptr, &usageSize);
    // The chain is built by the system's default engine with the configured
    // CAs beside it, and taken only if it ends in one of those CAs: the
    // system's own roots, trusted as they may be for other uses, admit no
    // one here. (An engine with the CAs as exclusive roots would say the
    // same; Wine's crypt32 has none, and this way the check runs in tests.)
    CERT_ENHKEY_USAGE usage{};
    LPSTR clientAuth = const_cast<LPSTR>(szOID_PKIX_KP_CLIENT_AUTH);
    usage.cUsageIdentifier = 1;
    usage.rgpszUsageIdentifier = &clientAuth;
    CERT_CHAIN_PARA parameters{};
    parameters.cbSize = sizeof parameters;
    parameters.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    parameters.RequestedUsage.Usage = usage;
    // The chain is built from what the client sent and the configured CAs
    // alone: no URL of the client's certificate (its issuer's AIA address)
    // is fetched and the root store is not updated from the network. That
    // would let anyone who connects make the agent open URLs, and wait for
    // them on the I/O thread. A client sends its intermediates, or they are
    // in the bundle, as with OpenSSL on Linux. Revocation, where it is
    // checked, is from CRLs at hand only: the file's, or those the machine
    // holds.
    DWORD flags = CERT_CHAIN_CACHE_END_CERT | CERT_CHAIN_DISABLE_AIA | CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL |
                  CERT_CHAIN_DISABLE_AUTH_ROOT_AUTO_UPDATE;
    const bool revocation = crls != nullptr || checks.machineRevocation;
    if (revocation) flags |= CERT_CHAIN_REVOCATION_CHECK_CHAIN | CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY;
    // The CAs and the CRLs together, as the engine takes one extra store.
    UniqueStore extra(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
    if (!extra || !CertAddStoreToCollection(extra.get(), roots, 0, 0) ||
        (crls && !CertAddStoreToCollection(extra.get(), crls, 0, 0)))
        return Error{"the client's certificate chain cannot be built: " + lastErrorText()};
    const CERT_CHAIN_CONTEXT* chain = nullptr;
    if (!CertGetCertificateChain(nullptr, client, nullptr, extra.get(), &parameters, flags, nullptr, &chain))
        return Error{"the client's certificate chain cannot be built: " + lastErrorText()};
    struct ChainFreer {
        const CERT_CHAIN_CONTEXT* chain;
        ~ChainFreer() { CertFreeCertificateChain(chain); }
    } freer{chain};
    if (chain->cChain == 0 || chain->rgpChain[0]->cElement == 0) return Error{"the client's certificate chain is empty"};
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    // The chain must reach one of the configured CAs, byte for byte: a root,
    // or an intermediate trusted as it stands (then the engine may go on to
    // a root of the system's, which counts for nothing here).
    const auto isOurs = [roots](const CERT_CONTEXT* cert) {
        bool ours = false;
        for (const CERT_CONTEXT* ca = nullptr; !ours && (ca = CertEnumCertificatesInStore(roots, ca)) != nullptr;) {
            ours = ca->cbCertEncoded == cert->cbCertEncoded &&
                   std::memcmp(ca->pbCertEncoded, cert->pbCertEncoded, cert->cbCertEncoded) == 0;
            if (ours) CertFreeCertificateContext(ca);
        }
        return ours;
    };
    DWORD anchor = 0;
    while (anchor < simple->cElement && !isOurs(simple->rgpElement[anchor]->pCertContext)) ++anchor;
    if (anchor == simple->cElement)
        return Error{"the client's certificate is not issued by a CA of QELVA_AGENT_TLS_CLIENT_CA"};
    if (anchor > 0 && static_cast<int>(anchor) - 1 > checks.verifyDepth)
        return Error{"the client's certificate chain is too long: " + std::to_string(anchor - 1) +
                     " CAs between it and its trusted CA, QELVA_AGENT_TLS_VERIFY_DEPTH allows " +
                     std::to_string(checks.verifyDepth)};
    // What the certificates up to the trusted CA say; above it nothing
    // counts. A root outside the system's store is "untrusted" to the
    // engine, and a chain that ends at an intermediate "partial": that is the
    // point here. The trusted CA's own revocation is its issuer's matter.
    DWORD errors = 0;
    for (DWORD i = 0; i <= anchor; ++i) {
        DWORD status = simple->rgpElement[i]->TrustStatus.dwErrorStatus;
        if (i == anchor) status &= ~(CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION |
                                     CERT_TRUST_IS_REVOKED);
        errors |= status;
    }
    errors |= chain->TrustStatus.dwErrorStatus & CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
    DWORD ignored = CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN;
    // Without a CRL file, a revocation the machine cannot tell is no refusal.
    if (crls == nullptr) ignored |= CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;
    errors &= ~ignored;
    if (errors & CERT_TRUST_IS_REVOKED) return Error{"the client's certificate, or a CA of its chain, is revoked"};
    if (errors & CERT_TRUST_IS_NOT_TIME_VALID) return Error{"the client's certificate has expired or is not yet valid"};
    if (errors & CERT_TRUST_IS_NOT_VALID_FOR_USAGE)
        return Error{"the client's certificate is not valid for client authentication"};
    if (!namesUsage)
        return Error{"the client's certificate is not valid for client authentication (it names no extended key "
                     "usage)"};
    if (errors & (CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION))
        return Error{"the client's certificate chain has a certificate of unknown revocation status"};
    if (errors) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(errors));
        return Error{std::string("the client's certificate chain is not valid (trust status ") + code + ")"};
    }
    return {};
}

// --- Loading ---------------------------------------------------------------

namespace {

constexpr const char* kCert = "QELVA_AGENT_TLS_CERT";
constexpr const char* kKey = "QELVA_AGENT_TLS_KEY";
constexpr const char* kThumbprint = "QELVA_AGENT_TLS_THUMBPRINT";
constexpr const char* kClientCa = "QELVA_AGENT_TLS_CLIENT_CA";

Result<> checkTimeValidity(const char* setting, const std::string& where, const CERT_CONTEXT* cert) {
    const LONG validity = CertVerifyTimeValidity(nullptr, cert->pCertInfo);
    if (validity > 0)
        return Error{std::string(setting) + ": " + where + ": the certificate expired on " +
                     utcText(cert->pCertInfo->NotAfter)};
    if (validity < 0)
        return Error{std::string(setting) + ": " + where + ": the certificate is not valid before " +
                     utcText(cert->pCertInfo->NotBefore)};
    return {};
}

}  // namespace

Result<UniqueCertificate> FindMachineCertificate(std::string_view thumbprint) {
    if (auto parsed = ParseThumbprint(thumbprint); !parsed) return parsed.error();
    UniqueStore store(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                    CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_OPEN_EXISTING_FLAG |
                                        CERT_STORE_READONLY_FLAG,
                                    L"MY"));
    if (!store)
        return Error{std::string(kThumbprint) + ": cannot open the local machine's Personal (My) store: " +
                     lastErrorText()};
    return FindCertificate(store.get(), thumbprint, "the local machine's Personal (My) store");
}

Result<UniqueCertificate> FindCertificate(HCERTSTORE store, std::string_view thumbprint, std::string_view storeName) {
    auto parsed = ParseThumbprint(thumbprint);
    if (!parsed) return parsed.error();
    auto& hash = *parsed;
    CRYPT_HASH_BLOB blob{static_cast<DWORD>(hash.size()), hash.data()};
    UniqueCertificate cert(CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_HASH, &blob, nullptr));
    if (!cert)
        return Error{std::string(kThumbprint) + ": no certificate with thumbprint " + hex(hash) + " in " +
                     std::string(storeName)};
    if (Result<> valid = checkTimeValidity(kThumbprint, "certificate " + hex(hash), cert.get()); !valid)
        return valid.error();
    // The key must be there and usable by the agent's account; SChannel would
    // otherwise fail every handshake, not the start.
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE key = 0;
    DWORD keySpec = 0;
    BOOL mustFree = FALSE;
    if (!CryptAcquireCertificatePrivateKey(cert.get(), CRYPT_ACQUIRE_SILENT_FLAG | CRYPT_ACQUIRE_ALLOW_NCRYPT_KEY_FLAG,
                                           nullptr, &key, &keySpec, &mustFree))
        return Error{std::string(kThumbprint) + ": the certificate " + hex(hash) +
                     " has no private key that the agent's account can use: " + lastErrorText()};
    if (mustFree) {
        if (keySpec == CERT_NCRYPT_KEY_SPEC) NCryptFreeObject(key);
        else CryptReleaseContext(key, 0);
    }
    return cert;
}

Result<UniqueCertificate> LoadPemCertificate(const std::string& certificateFile, const std::string& keyFile,
                                             PrivateKeyStorer store) {
    auto loaded = loadCertificates(kCert, certificateFile);
    if (!loaded) return loaded.error();
    auto& certificates = *loaded;
    const CERT_CONTEXT* cert = certificates.first.get();
    if (Result<> valid = checkTimeValidity(kCert, certificateFile, cert); !valid) return valid.error();

    const Result<std::string> keyText = readFile(kKey, keyFile);
    if (!keyText) return keyText.error();
    const Result<PrivateKey> key = ParsePrivateKeyPem(*keyText);
    if (!key) return Error{std::string(kKey) + ": " + keyFile + ": " + key.error().text};
    const PrivateKey& privateKey = *key;
    if (!KeyMatchesCertificate(privateKey, std::span<const std::uint8_t>(cert->pbCertEncoded, cert->cbCertEncoded)))
        return Error{std::string(kKey) + ": " + keyFile + ": the key does not belong to the certificate in " +
                     certificateFile};
    if (!store) return std::move(certificates.first);
    if (Result<> stored = store(cert, privateKey); !stored) return stored.error();
    return std::move(certificates.first);
}

// SChannel serves only with a key persisted in a key store and named on the
// certificate (an in-memory key handle is refused for server credentials).
// The key goes into the agent account's CNG software key store under a name
// made from the certificate's thumbprint, replaced on every start, not
// exportable.
Result<> StoreKeyForCertificate(const CERT_CONTEXT* cert, const PrivateKey& key) {
    const std::wstring name = sys::Wide("qelva-agent-tls-" + hex(thumbprintOf(cert)));
    NCRYPT_PROV_HANDLE provider = 0;
    SECURITY_STATUS status = NCryptOpenStorageProvider(&provider, MS_KEY_STORAGE_PROVIDER, 0);
    if (status != ERROR_SUCCESS)
        return Error{std::string(kKey) + ": cannot open the system's key store: " + statusText(status)};
    struct ProviderFreer {
        NCRYPT_PROV_HANDLE handle;
        ~ProviderFreer() { NCryptFreeObject(handle); }
    } providerFreer{provider};

    auto [blob, blobType] = keyBlob(key);
    NCryptBuffer nameBuffer{static_cast<ULONG>((name.size() + 1) * sizeof(wchar_t)), NCRYPTBUFFER_PKCS_KEY_NAME,
                            const_cast<wchar_t*>(name.c_str())};
    NCryptBufferDesc parameters{NCRYPTBUFFER_VERSION, 1, &nameBuffer};
    NCRYPT_KEY_HANDLE handle = 0;
    status = NCryptImportKey(provider, 0, blobType, &parameters, &handle, blob.data(), static_cast<DWORD>(blob.size()),
                             NCRYPT_OVERWRITE_KEY_FLAG | NCRYPT_DO_NOT_FINALIZE_FLAG | NCRYPT_SILENT_FLAG);
    SecureZeroMemory(blob.data(), blob.size());
    if (status != ERROR_SUCCESS)
        return Error{std::string(kKey) + ": the system's key store refused the key: " + statusText(status)};
    struct KeyFreer {
        NCRYPT_KEY_HANDLE handle;
        ~KeyFreer() { NCryptFreeObject(handle); }
    } keyFreer{handle};
    DWORD policy = 0;  // not exportable
    status = NCryptSetProperty(handle, NCRYPT_EXPORT_POLICY_PROPERTY, reinterpret_cast<PBYTE>(&policy), sizeof policy,
                               NCRYPT_PERSIST_FLAG | NCRYPT_SILENT_FLAG);
    if (status != ERROR_SUCCESS)
        return Error{std::string(kKey) + ": the system's key store cannot make the key non-exportable: " +
                     statusText(status)};
    status = NCryptFinalizeKey(handle, NCRYPT_SILENT_FLAG);
    if (status != ERROR_SUCCESS)
        return Error{std::string(kKey) + ": the system's key store refused the key: " + statusText(status)};

    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = const_cast<wchar_t*>(name.c_str());
    info.pwszProvName = const_cast<wchar_t*>(MS_KEY_STORAGE_PROVIDER);
    info.dwProvType = 0;  // a CNG provider
    info.dwKeySpec = 0;
    if (!CertSetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, 0, &info))
        return Error{std::string(kKey) + ": cannot attach the key to the certificate: " + lastErrorText()};
    return {};
}

// SChannel sends the chain it builds from the system's stores, not the
// certificates a credential's own store holds; intermediates are taken from
// the "CA" (intermediate certification authorities) store. The chain file's
// other certificates go there, the machine's if the account may write it,
// else the account's own. That store makes none of them trusted.
Result<> StoreIntermediates(const CERT_CONTEXT* leaf) {
    const auto addAll = [leaf](DWORD location) -> bool {
        UniqueStore store(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, location, L"CA"));
        if (!store) return false;
        for (const CERT_CONTEXT* c = nullptr; (c = CertEnumCertificatesInStore(leaf->hCertStore, c)) != nullptr;) {
            if (CertCompareCertificate(X509_ASN_ENCODING, c->pCertInfo, leaf->pCertInfo)) continue;
            if (!CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, c->pbCertEncoded, c->cbCertEncoded,
                                                  CERT_STORE_ADD_USE_EXISTING, nullptr)) {
                const DWORD code = GetLastError();
                CertFreeCertificateContext(c);
                SetLastError(code);
                return false;
            }
        }
        return true;
    };
    std::size_t others = 0;
    for (const CERT_CONTEXT* c = nullptr; (c = CertEnumCertificatesInStore(leaf->hCertStore, c)) != nullptr;)
        if (!CertCompareCertificate(X509_ASN_ENCODING, c->pCertInfo, leaf->pCertInfo)) ++others;
    if (others == 0 || addAll(CERT_SYSTEM_STORE_LOCAL_MACHINE) || addAll(CERT_SYSTEM_STORE_CURRENT_USER))
        return {};
    return Error{std::string(kCert) + ": the chain's other certificates cannot be put in the intermediate "
                 "certification authorities store, from which the chain is sent: " + lastErrorText()};
}

Result<HCERTSTORE> LoadClientCas(const std::string& path) {
    const Result<std::string> content = readFile(kClientCa, path);
    if (!content) return content.error();
    const Result<std::vector<PemBlock>> blocks = ParsePem(*content);
    if (!blocks) return Error{std::string(kClientCa) + ": " + path + ": " + blocks.error().text};
    if (Result<> only = CheckCaBundleBlocks(path, *blocks); !only) return only.error();
    auto loaded = loadCertificates(kClientCa, path);
    if (!loaded) return loaded.error();
    bool current = false;
    for (const CERT_CONTEXT* c = nullptr; (c = CertEnumCertificatesInStore(loaded->store.get(), c)) != nullptr;) {
        if (CertVerifyTimeValidity(nullptr, c->pCertInfo) <= 0) current = true;
    }
    if (!current) return Error{std::string(kClientCa) + ": " + path + ": every CA certificate in it has expired"};
    return loaded->store.release();
}

Result<HCERTSTORE> LoadCrls(const std::string& path, HCERTSTORE roots) {
    constexpr const char* kCrl = "QELVA_AGENT_TLS_CRL";
    const Result<std::string> content = readFile(kCrl, path);
    if (!content) return content.error();
    const Result<std::vector<PemBlock>> blocks = ParsePem(*content);
    if (!blocks) return Error{std::string(kCrl) + ": " + path + ": " + blocks.error().text};
    if (Result<> only = CheckCrlBlocks(path, *blocks); !only) return only.error();
    UniqueStore store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
    if (!store) return Error{std::string(kCrl) + ": cannot make a CRL store: " + lastErrorText()};
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    for (std::size_t i = 0; i < blocks->size(); ++i) {
        const PemBlock& block = (*blocks)[i];
        const CRL_CONTEXT* crl = nullptr;
        if (!CertAddEncodedCRLToStore(store.get(), X509_ASN_ENCODING, block.der.data(),
                                      static_cast<DWORD>(block.der.size()), CERT_STORE_ADD_ALWAYS, &crl))
            return Error{std::string(kCrl) + ": " + path + ": CRL " + std::to_string(i + 1) + " cannot be read: " +
                         lastErrorText()};
        const FILETIME next = crl->pCrlInfo->NextUpdate;
        const bool hasNext = next.dwHighDateTime != 0 || next.dwLowDateTime != 0;
        wchar_t issuer[256];
        CertNameToStrW(X509_ASN_ENCODING, &crl->pCrlInfo->Issuer, CERT_X500_NAME_STR, issuer,
                       static_cast<DWORD>(std::size(issuer)));
        CertFreeCRLContext(crl);
        if (!hasNext || CompareFileTime(&next, &now) <= 0)
            return Error{std::string(kCrl) + ": " + path + ": the CRL of " + sys::Narrow(issuer) + " is out of date" +
                         (hasNext ? " since " + utcText(next) : std::string(" (it has no next update)")) +
                         "; fetch a current one from its CA"};
    }
    // Every CA of the bundle has its say, as on Linux.
    for (const CERT_CONTEXT* ca = nullptr; (ca = CertEnumCertificatesInStore(roots, ca)) != nullptr;) {
        bool covered = false;
        for (const CRL_CONTEXT* crl = nullptr; !covered && (crl = CertEnumCRLsInStore(store.get(), crl)) != nullptr;) {
            covered = CertCompareCertificateName(X509_ASN_ENCODING, &crl->pCrlInfo->Issuer, &ca->pCertInfo->Subject);
            if (covered) CertFreeCRLContext(crl);
        }
        if (!covered) {
            wchar_t subject[256];
            CertNameToStrW(X509_ASN_ENCODING, &ca->pCertInfo->Subject, CERT_X500_NAME_STR, subject,
                           static_cast<DWORD>(std::size(subject)));
            CertFreeCertificateContext(ca);
            return Error{std::string(kCrl) + ": " + path + ": no CRL of " + sys::Narrow(subject) + ", a CA of " +
                         kClientCa + "; every CA there needs its CRL"};
        }
    }
    return store.release();
}

Result<> CheckSettings(const Settings& settings) {
    const bool files = !settings.certificateFile.empty() || !settings.keyFile.empty();
    if (files && !settings.thumbprint.empty())
        return Error{std::string(kThumbprint) + " names a certificate of the machine store; " + kCert + " and " + kKey +
                     " name files: set one or the other"};
    if (files && settings.certificateFile.empty())
        return Error{std::string(kCert) + ": not set, while " + kKey + " is; TLS needs a certificate and its key"};
    if (files && settings.keyFile.empty())
        return Error{std::string(kKey) + ": not set, while " + kCert + " is; TLS needs a certificate and its key"};
    if (!files && settings.thumbprint.empty() && (!settings.clientCaFile.empty() || !settings.crlFile.empty()))
        return Error{std::string(kCert) + ": not set, while other TLS settings are; TLS needs a certificate and its "
                     "key, or " + kThumbprint + " naming one of the machine store"};
    if (!settings.crlFile.empty() && settings.clientCaFile.empty())
        return Error{"QELVA_AGENT_TLS_CRL: set without QELVA_AGENT_TLS_CLIENT_CA; the CRLs revoke client "
                     "certificates, which only a client CA asks for"};
    return {};
}

Result<std::shared_ptr<const Credentials>> loadCredentials(const Settings& settings) {
    if (Result<> checked = CheckSettings(settings); !checked) return checked.error();
    // The CA bundle first: storing a PEM key is the one step that leaves
    // something behind, so it comes after everything that can still fail.
    UniqueStore roots;
    UniqueStore crls;
    if (!settings.clientCaFile.empty()) {
        auto loaded = LoadClientCas(settings.clientCaFile);
        if (!loaded) return loaded.error();
        roots.reset(*loaded);
        if (!settings.crlFile.empty()) {
            auto revoked = LoadCrls(settings.crlFile, roots.get());
            if (!revoked) return revoked.error();
            crls.reset(*revoked);
        }
    }
    Result<UniqueCertificate> found =
        settings.thumbprint.empty()
            ? LoadPemCertificate(settings.certificateFile, settings.keyFile, &StoreKeyForCertificate)
            : FindMachineCertificate(settings.thumbprint);
    if (!found) return found.error();
    if (settings.thumbprint.empty())
        if (Result<> stored = StoreIntermediates(found->get()); !stored) return stored.error();
    // The machine's own CRLs count where the machine's store holds the
    // certificate; the PEM form has the CRL file for that.
    const ClientChecks checks{settings.verifyDepth, !settings.thumbprint.empty() && settings.crlFile.empty()};
    return Credentials::Make(std::move(found).value(), roots.release(), checks, crls.release());
}

Result<std::shared_ptr<const Credentials>> Credentials::Make(UniqueCertificate certificate, HCERTSTORE clientRoots) {
    return Make(std::move(certificate), clientRoots, ClientChecks{}, nullptr);
}

Result<std::shared_ptr<const Credentials>> Credentials::Make(UniqueCertificate certificate, HCERTSTORE clientRoots,
                                                             ClientChecks checks, HCERTSTORE crls) {
    auto credentials = std::make_shared<Credentials>();
    credentials->certificate_ = std::move(certificate);
    credentials->clientRoots_ = clientRoots;
    credentials->crls_ = crls;
    credentials->verifyDepth_ = checks.verifyDepth;
    credentials->machineRevocation_ = checks.machineRevocation;
    if (Result<> acquired = credentials->Acquire(); !acquired) return acquired.error();
    return std::shared_ptr<const Credentials>(std::move(credentials));
}

Result<> Credentials::Acquire() {
    const CERT_CONTEXT* cert = certificate_.get();
    // As on Linux, wherever Windows takes the newer structure (below for
    // the older one): TLS 1.2 and 1.3 only; forward-secret key exchange by
    // ECDHE only (no RSA key exchange, no finite-field DHE); no CBC or 3DES
    // record protection; no session resumption (the agent keeps no state
    // between connections). SChannel offers no compression, and a client's
    // renegotiation ends its connection (see the session).
    UNICODE_STRING aes{6, 8, const_cast<wchar_t*>(BCRYPT_AES_ALGORITHM)};
    UNICODE_STRING cbc{static_cast<USHORT>(wcslen(BCRYPT_CHAIN_MODE_CBC) * 2),
                       static_cast<USHORT>(wcslen(BCRYPT_CHAIN_MODE_CBC) * 2 + 2),
                       const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_CBC)};
    UNICODE_STRING des3{8, 10, const_cast<wchar_t*>(BCRYPT_3DES_ALGORITHM)};
    UNICODE_STRING rsa{6, 8, const_cast<wchar_t*>(BCRYPT_RSA_ALGORITHM)};
    UNICODE_STRING dh{4, 6, const_cast<wchar_t*>(BCRYPT_DH_ALGORITHM)};
    CRYPTO_SETTINGS disabled[4]{};
    disabled[0].eAlgorithmUsage = TlsParametersCngAlgUsageCipher;
    disabled[0].strCngAlgId = aes;
    disabled[0].cChainingModes = 1;
    disabled[0].rgstrChainingModes = &cbc;
    disabled[1].eAlgorithmUsage = TlsParametersCngAlgUsageCipher;
    disabled[1].strCngAlgId = des3;
    disabled[2].eAlgorithmUsage = TlsParametersCngAlgUsageKeyExchange;
    disabled[2].strCngAlgId = rsa;
    disabled[3].eAlgorithmUsage = TlsParametersCngAlgUsageKeyExchange;
    disabled[3].strCngAlgId = dh;
    TLS_PARAMETERS tls{};
    tls.grbitDisabledProtocols = static_cast<DWORD>(~(SP_PROT_TLS1_2_SERVER | SP_PROT_TLS1_3_SERVER));
    tls.cDisabledCrypto = 4;
    tls.pDisabledCrypto = disabled;
    SCH_CREDENTIALS modern{};
    modern.dwVersion = SCH_CREDENTIALS_VERSION;
    modern.cCreds = 1;
    modern.paCred = &cert;
    modern.hRootStore = clientRoots_;  // the CA names sent in the certificate request
    modern.dwFlags = SCH_USE_STRONG_CRYPTO | SCH_CRED_NO_SYSTEM_MAPPER | SCH_CRED_DISABLE_RECONNECTS;
    modern.cTlsParameters = 1;
    modern.pTlsParameters = &tls;
    TimeStamp expiry{};
    SECURITY_STATUS status = AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_INBOUND,
                                                       nullptr, &modern, nullptr, nullptr, &credential_, &expiry);
    if (status == SEC_E_UNKNOWN_CREDENTIALS || status == SEC_E_INTERNAL_ERROR || status == SEC_E_INVALID_PARAMETER ||
        status == SEC_E_NOT_SUPPORTED) {
        // Windows before 10 1809 knows only the older structure, and no TLS
        // 1.3. Its algorithm list (ALG_IDs) cannot tell AES-GCM from AES-CBC,
        // so of the restrictions above only TLS 1.2 holds there: the host's
        // own suite order (its Group Policy) decides the rest, and the start
        // says so.
        SCHANNEL_CRED legacy{};
        legacy.dwVersion = SCHANNEL_CRED_VERSION;
        legacy.cCreds = 1;
        legacy.paCred = &cert;
        legacy.hRootStore = clientRoots_;
        legacy.grbitEnabledProtocols = SP_PROT_TLS1_2_SERVER;
        legacy.dwFlags = SCH_USE_STRONG_CRYPTO | SCH_CRED_NO_SYSTEM_MAPPER | SCH_CRED_DISABLE_RECONNECTS;
        status = AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_INBOUND, nullptr,
                                           &legacy, nullptr, nullptr, &credential_, &expiry);
        if (status == SEC_E_OK)
            log::Printf("tls: this Windows takes TLS 1.2 only and no cipher suite restrictions from the agent; the "
                        "host's own suite order applies (Group Policy: SSL Cipher Suite Order)");
    }
    if (status != SEC_E_OK)
        return Error{"TLS: SChannel refused the server certificate: " + statusText(status)};
    haveCredential_ = true;
    return {};
}

// --- The session -------------------------------------------------------------

namespace {

// A TLS record: 5-byte header, at most 2^14 bytes of plaintext, and what
// protection adds (at most 2,048 bytes by the protocol, far less in practice).
constexpr std::size_t kMaxRecord = 5 + 16384 + 2048;
// What the handshake may need held at once before SChannel takes it (a
// client's certificate chain can span several records); beyond it the
// handshake fails instead of growing without bound.
constexpr std::size_t kMaxHandshakeInput = 16 * kMaxRecord;

constexpr ULONG kAcceptFlags = ASC_REQ_SEQUENCE_DETECT | ASC_REQ_REPLAY_DETECT | ASC_REQ_CONFIDENTIALITY |
                               ASC_REQ_EXTENDED_ERROR | ASC_REQ_ALLOCATE_MEMORY | ASC_REQ_STREAM;

error_code securityError(SECURITY_STATUS status) {
    return error_code(static_cast<int>(status), boost::system::system_category());
}

// Client certificate refusals travel as the system's certificate codes, so
// that the connection's log line has the system's text for them.
error_code refusal(const Error& why) {
    (void)why;
    return securityError(SEC_E_CERT_UNKNOWN);
}

}  // namespace

class Session {
public:
    explicit Session(std::shared_ptr<const Credentials> credentials) : credentials_(std::move(credentials)) {
        SecInvalidateHandle(&context_);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() {
        if (haveContext_) DeleteSecurityContext(&context_);
    }

    // Incoming ciphertext: [0, incomingEnd_) held, of which [incomingBegin_, ...)
    // is not yet decrypted; decrypted bytes sit in place at [plainBegin_, plainEnd_).
    // Empty when nothing more may be held.
    std::span<std::uint8_t> receiveSpace() {
        compact();
        if (incoming_.size() < kMaxRecord) incoming_.resize(kMaxRecord);
        if (incomingEnd_ == incoming_.size() && !established_ && incoming_.size() < kMaxHandshakeInput)
            incoming_.resize(std::min(incoming_.size() * 2, kMaxHandshakeInput));
        return std::span<std::uint8_t>(incoming_).subspan(incomingEnd_);
    }
    void received(std::size_t n) {
        incomingEnd_ += n;
        receivedAny_ = receivedAny_ || n > 0;
    }

    detail::Step handshakeStep() {
        if (!handshakeOut_.empty()) return {detail::Step::Send, {}};
        if (established_ || failure_) return {detail::Step::Done, failure_};
        if (incomingEnd_ == incomingBegin_) return {detail::Step::Read, {}};
        return accept();
    }

    detail::Step readStep() {
        if (!handshakeOut_.empty()) return {detail::Step::Send, {}};
        if (plainBegin_ != plainEnd_) return {detail::Step::Done, {}};
        if (closed_) return {detail::Step::Done, boost::asio::error::eof};
        if (failure_) return {detail::Step::Done, failure_};
        if (postHandshake_) {
            // A TLS 1.3 message after the handshake (a key update): SChannel
            // takes it through the handshake call. While it is still
            // incomplete, more must be read; once it is taken, records that
            // came with it are decrypted now, not when the client next sends.
            const detail::Step step = accept();
            if (step.kind != detail::Step::Read || postHandshake_) return step;
        }
        while (incomingEnd_ > incomingBegin_) {
            SecBuffer buffers[4] = {
                {static_cast<ULONG>(incomingEnd_ - incomingBegin_), SECBUFFER_DATA, incoming_.data() + incomingBegin_},
                {0, SECBUFFER_EMPTY, nullptr},
                {0, SECBUFFER_EMPTY, nullptr},
                {0, SECBUFFER_EMPTY, nullptr}};
            SecBufferDesc description{SECBUFFER_VERSION, 4, buffers};
            const SECURITY_STATUS status = DecryptMessage(&context_, &description, 0, nullptr);
            if (status == SEC_E_INCOMPLETE_MESSAGE) return {detail::Step::Read, {}};
            const SecBuffer* data = nullptr;
            const SecBuffer* extra = nullptr;
            for (const SecBuffer& b : buffers) {
                if (b.BufferType == SECBUFFER_DATA) data = &b;
                if (b.BufferType == SECBUFFER_EXTRA) extra = &b;
            }
            const std::size_t rest = extra ? extra->cbBuffer : 0;
            if (status == SEC_I_CONTEXT_EXPIRED) {  // the client's close alert
                closed_ = true;
                incomingBegin_ = incomingEnd_ = 0;
                return {detail::Step::Done, boost::asio::error::eof};
            }
            if (status == SEC_I_RENEGOTIATE) {
                incomingBegin_ = incomingEnd_ - rest;
                if (protocol() & SP_PROT_TLS1_3_SERVER) {
                    postHandshake_ = true;
                    const detail::Step step = accept();
                    if (step.kind != detail::Step::Read || postHandshake_) return step;
                    continue;
                }
                // Renegotiation of TLS 1.2 is refused: the connection ends.
                failure_ = securityError(SEC_E_UNSUPPORTED_FUNCTION);
                return {detail::Step::Done, failure_};
            }
            if (status != SEC_E_OK) {
                failure_ = securityError(status);
                return {detail::Step::Done, failure_};
            }
            incomingBegin_ = incomingEnd_ - rest;
            if (data && data->cbBuffer > 0) {
                plainBegin_ = static_cast<std::size_t>(static_cast<std::uint8_t*>(data->pvBuffer) - incoming_.data());
                plainEnd_ = plainBegin_ + data->cbBuffer;
                return {detail::Step::Done, {}};
            }
            // A record without application data; go on with what follows.
        }
        return {detail::Step::Read, {}};
    }

    std::span<const std::uint8_t> plaintext() const {
        return std::span<const std::uint8_t>(incoming_).subspan(plainBegin_, plainEnd_ - plainBegin_);
    }
    void consume(std::size_t n) {
        plainBegin_ += n;
        if (plainBegin_ == plainEnd_) plainBegin_ = plainEnd_ = 0;
    }

    std::span<std::uint8_t> sealSpace(std::size_t& limit) {
        limit = sizes_.cbMaximumMessage;
        const std::size_t total = sizes_.cbHeader + sizes_.cbMaximumMessage + sizes_.cbTrailer;
        if (outgoing_.size() < total) outgoing_.resize(total);
        return std::span<std::uint8_t>(outgoing_).subspan(sizes_.cbHeader);
    }

    detail::Step seal(std::size_t n) {
        if (failure_) return {detail::Step::Done, failure_};
        SecBuffer buffers[4] = {{sizes_.cbHeader, SECBUFFER_STREAM_HEADER, outgoing_.data()},
                                {static_cast<ULONG>(n), SECBUFFER_DATA, outgoing_.data() + sizes_.cbHeader},
                                {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, outgoing_.data() + sizes_.cbHeader + n},
                                {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc description{SECBUFFER_VERSION, 4, buffers};
        const SECURITY_STATUS status = EncryptMessage(&context_, 0, &description, 0);
        if (status != SEC_E_OK) return {detail::Step::Done, securityError(status)};
        // The header is fixed in size; the trailer may come out shorter.
        sealed_ = buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer;
        std::memmove(outgoing_.data() + buffers[0].cbBuffer + buffers[1].cbBuffer,
                     static_cast<std::uint8_t*>(buffers[2].pvBuffer), buffers[2].cbBuffer);
        return {detail::Step::Send, {}};
    }
    boost::asio::const_buffer pendingRecord() const { return boost::asio::buffer(outgoing_.data(), sealed_); }
    void recordSent() { sealed_ = 0; }

    boost::asio::const_buffer pendingHandshake() const {
        return boost::asio::buffer(handshakeOut_.data(), handshakeOut_.size());
    }
    void handshakeSent() {
        handshakeOut_.clear();
        handshakeOut_.shrink_to_fit();
    }

    bool holdsInput() const { return plainBegin_ != plainEnd_ || incomingEnd_ != incomingBegin_ || closed_ || failure_; }

    void releaseIdleBuffers() {
        if (incomingEnd_ == incomingBegin_ && plainBegin_ == plainEnd_) {
            incoming_ = std::vector<std::uint8_t>();
            incomingBegin_ = incomingEnd_ = plainBegin_ = plainEnd_ = 0;
        }
        if (sealed_ == 0) outgoing_ = std::vector<std::uint8_t>();
    }

    std::size_t bufferedCapacity() const {
        return incoming_.capacity() + outgoing_.capacity() + handshakeOut_.capacity();
    }

    // The close alert, if the session is up and has not sent one.
    std::vector<std::uint8_t> closeAlert() {
        std::vector<std::uint8_t> alert;
        if (!established_ || closeSent_ || failure_) return alert;
        closeSent_ = true;
        DWORD type = SCHANNEL_SHUTDOWN;
        SecBuffer token{sizeof type, SECBUFFER_TOKEN, &type};
        SecBufferDesc tokenDescription{SECBUFFER_VERSION, 1, &token};
        if (ApplyControlToken(&context_, &tokenDescription) != SEC_E_OK) return alert;
        SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
        SecBufferDesc outDescription{SECBUFFER_VERSION, 1, &out};
        ULONG attributes = 0;
        TimeStamp expiry{};
        const SECURITY_STATUS status = AcceptSecurityContext(credentials_->handle(), &context_, nullptr, kAcceptFlags, 0,
                                                             nullptr, &outDescription, &attributes, &expiry);
        if ((status == SEC_E_OK || status == SEC_I_CONTEXT_EXPIRED) && out.pvBuffer && out.cbBuffer)
            alert.assign(static_cast<std::uint8_t*>(out.pvBuffer), static_cast<std::uint8_t*>(out.pvBuffer) + out.cbBuffer);
        if (out.pvBuffer) FreeContextBuffer(out.pvBuffer);
        return alert;
    }

private:
    void compact() {
        // Undecrypted bytes move to the front once no decrypted ones sit
        // before them.
        if (plainBegin_ != plainEnd_ || incomingBegin_ == 0) return;
        std::memmove(incoming_.data(), incoming_.data() + incomingBegin_, incomingEnd_ - incomingBegin_);
        incomingEnd_ -= incomingBegin_;
        incomingBegin_ = 0;
    }

    DWORD protocol() {
        SecPkgContext_ConnectionInfo info{};
        if (QueryContextAttributesW(&context_, SECPKG_ATTR_CONNECTION_INFO, &info) != SEC_E_OK) return 0;
        return info.dwProtocol;
    }

    // One call of the handshake with what is held.
    detail::Step accept() {
        SecBuffer in[2] = {
            {static_cast<ULONG>(incomingEnd_ - incomingBegin_), SECBUFFER_TOKEN, incoming_.data() + incomingBegin_},
            {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc inDescription{SECBUFFER_VERSION, 2, in};
        SecBuffer out[2] = {{0, SECBUFFER_TOKEN, nullptr}, {0, SECBUFFER_ALERT, nullptr}};
        SecBufferDesc outDescription{SECBUFFER_VERSION, 2, out};
        ULONG attributes = 0;
        TimeStamp expiry{};
        const ULONG flags = kAcceptFlags | (credentials_->RequiresClientCertificate() ? ASC_REQ_MUTUAL_AUTH : 0);
        const SECURITY_STATUS status =
            AcceptSecurityContext(credentials_->handle(), haveContext_ ? &context_ : nullptr, &inDescription, flags, 0,
                                  &context_, &outDescription, &attributes, &expiry);
        // The first call makes the context only when it gets on.
        if (status == SEC_I_CONTINUE_NEEDED || status == SEC_E_OK) haveContext_ = true;
        for (SecBuffer& b : out) {
            if (b.pvBuffer && b.cbBuffer && b.BufferType == SECBUFFER_TOKEN)
                handshakeOut_.insert(handshakeOut_.end(), static_cast<std::uint8_t*>(b.pvBuffer),
                                     static_cast<std::uint8_t*>(b.pvBuffer) + b.cbBuffer);
            if (b.pvBuffer) FreeContextBuffer(b.pvBuffer);
        }
        if (status == SEC_E_INCOMPLETE_MESSAGE) return {detail::Step::Read, {}};
        const std::size_t rest = in[1].BufferType == SECBUFFER_EXTRA ? in[1].cbBuffer : 0;
        incomingBegin_ = incomingEnd_ - rest;
        if (incomingBegin_ == incomingEnd_) incomingBegin_ = incomingEnd_ = 0;
        if (status == SEC_I_CONTINUE_NEEDED) {
            if (!handshakeOut_.empty()) return {detail::Step::Send, {}};
            return incomingEnd_ > incomingBegin_ ? accept() : detail::Step{detail::Step::Read, {}};
        }
        if (status != SEC_E_OK) {
            // The alert, if SChannel made one, still goes out first; but a
            // client that never spoke TLS (plain HTTP to this port) gets
            // nothing back, only the closed connection.
            failure_ = securityError(status);
            if (!haveContext_) handshakeOut_.clear();
            if (!handshakeOut_.empty()) return {detail::Step::Send, {}};
            return {detail::Step::Done, failure_};
        }
        if (postHandshake_) {
            postHandshake_ = false;
            return handshakeOut_.empty() ? detail::Step{detail::Step::Read, {}} : detail::Step{detail::Step::Send, {}};
        }
        established_ = true;
        if (const SECURITY_STATUS s = QueryContextAttributesW(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_); s != SEC_E_OK)
            failure_ = securityError(s);
        else if (credentials_->RequiresClientCertificate())
            failure_ = checkClient();
        if (!handshakeOut_.empty()) return {detail::Step::Send, {}};
        return {detail::Step::Done, failure_};
    }

    error_code checkClient() {
        const CERT_CONTEXT* client = nullptr;
        const SECURITY_STATUS status = QueryContextAttributesW(&context_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &client);
        const Result<> verified =
            status == SEC_E_OK ? credentials_->VerifyClient(client) : Result<>(Error{"no client certificate"});
        if (verified && client) client_ = IdentityOf(client);
        if (client) CertFreeCertificateContext(client);
        if (verified) return {};
        refusalText_ = verified.error().text;
        return refusal(verified.error());
    }

    std::shared_ptr<const Credentials> credentials_;
    CtxtHandle context_{};
    bool haveContext_ = false;
    bool established_ = false;
    bool postHandshake_ = false;
    bool closed_ = false;
    bool closeSent_ = false;
    bool receivedAny_ = false;
    error_code failure_;
    std::string refusalText_;
    std::optional<ClientIdentity> client_;  // the client's certificate, once verified
    SecPkgContext_StreamSizes sizes_{};
    std::vector<std::uint8_t> incoming_;
    std::size_t incomingBegin_ = 0, incomingEnd_ = 0, plainBegin_ = 0, plainEnd_ = 0;
    std::vector<std::uint8_t> outgoing_;
    std::size_t sealed_ = 0;
    std::vector<std::uint8_t> handshakeOut_;

    friend class SchannelStream;
};

// --- Stream ------------------------------------------------------------------

SchannelStream::SchannelStream(tcp::socket socket, std::shared_ptr<const Credentials> credentials)
    : socket_(std::move(socket)), session_(std::make_unique<Session>(std::move(credentials))) {}
SchannelStream::SchannelStream(SchannelStream&&) noexcept = default;
SchannelStream& SchannelStream::operator=(SchannelStream&&) noexcept = default;
SchannelStream::~SchannelStream() = default;

detail::Step SchannelStream::handshakeStep() { return session_->handshakeStep(); }
void SchannelStream::received(std::size_t n) { session_->received(n); }
std::span<std::uint8_t> SchannelStream::receiveSpace() { return session_->receiveSpace(); }
detail::Step SchannelStream::readStep() { return session_->readStep(); }
std::span<const std::uint8_t> SchannelStream::plaintext() const { return session_->plaintext(); }
void SchannelStream::consume(std::size_t n) { session_->consume(n); }
std::span<std::uint8_t> SchannelStream::sealSpace(std::size_t& limit) { return session_->sealSpace(limit); }
detail::Step SchannelStream::seal(std::size_t n) { return session_->seal(n); }
boost::asio::const_buffer SchannelStream::pendingHandshake() const { return session_->pendingHandshake(); }
void SchannelStream::handshakeSent() { session_->handshakeSent(); }
boost::asio::const_buffer SchannelStream::pendingRecord() const { return session_->pendingRecord(); }
void SchannelStream::recordSent() { session_->recordSent(); }
bool SchannelStream::holdsInput() const { return session_->holdsInput(); }
void SchannelStream::releaseIdleBuffers() { session_->releaseIdleBuffers(); }
std::size_t SchannelStream::bufferedCapacity() const { return session_ ? session_->bufferedCapacity() : 0; }

std::string SchannelStream::refusal() const { return session_ ? session_->refusalText_ : std::string(); }
bool SchannelStream::receivedAny() const { return session_ && session_->receivedAny_; }
const ClientIdentity* SchannelStream::client() const {
    return session_ && session_->client_ ? &*session_->client_ : nullptr;
}

void SchannelStream::shutdown(boost::asio::socket_base::shutdown_type what, error_code& ec) {
    if (what != boost::asio::socket_base::shutdown_receive) sendCloseAlert();
    socket_.shutdown(what, ec);
}

// A connection that ends without the alert would look cut off to a client
// that waits for it (RFC 8446, 6.1).
void SchannelStream::close(error_code& ec) {
    sendCloseAlert();
    socket_.close(ec);
    if (session_) session_->releaseIdleBuffers();
}

void SchannelStream::sendCloseAlert() {
    if (!session_ || !socket_.is_open()) return;
    const std::vector<std::uint8_t> alert = session_->closeAlert();
    if (alert.empty()) return;
    // Best effort and never blocking: a client that reads nothing gets the
    // TCP end without the alert.
    error_code ignored;
    const bool wasNonBlocking = socket_.non_blocking();
    socket_.non_blocking(true, ignored);
    socket_.write_some(boost::asio::buffer(alert), ignored);
    socket_.non_blocking(wasNonBlocking, ignored);
}

// --- Serving -------------------------------------------------------------------

boost::asio::awaitable<void> serveSecure(std::shared_ptr<const Credentials> credentials,
                                         boost::asio::ip::tcp::socket socket, const Handler& handler,
                                         ServerOptions options, std::string (*describe)(const error_code&),
                                         SourceLog& failures, Handshake limits) {
    using namespace boost::asio::experimental::awaitable_operators;
    error_code ec;
    const boost::asio::ip::tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec) co_return;
    SchannelStream stream(std::move(socket), std::move(credentials));
    std::string failure;
    {
        boost::asio::steady_timer deadline(stream.get_executor(), limits.timeout);
        auto ended = co_await (stream.async_handshake(boost::asio::as_tuple(boost::asio::use_awaitable)) ||
                               deadline.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
        if (ended.index() == 1) {
            failure = "no handshake within " + formatDuration(limits.timeout);
        } else if (const error_code failed = std::get<0>(std::get<0>(ended))) {
            // A port probe that connects and leaves without a byte is no
            // handshake; everything else is worth a line.
            if (stream.receivedAny()) {
                const std::string refused = stream.refusal();
                failure = refused.empty() ? net::systemMessage(failed) : refused;
            } else {
                failure = "-";
            }
        }
    }
    limits.place.release();
    if (!failure.empty()) {
        if (failure != "-") {
            failures.Note(peer.address(), failure,
                          "tls: handshake with " + net::endpointText(peer) + " failed: " + failure);
        }
        stream.close(ec);
        co_return;
    }
    co_await serveConnection(std::move(stream), handler, options, describe);
}

}  // namespace qelva::http::tls
