// The Windows TLS credentials, step by step: what Wine can run of them
// (reading and checking certificates, keys and settings, the machine store,
// the client certificate check). Serving TLS itself needs a Windows host.

#include <windows.h>
#include <winternl.h>
#include <wincrypt.h>
#include <ncrypt.h>
#include <subauth.h>
#define SCHANNEL_USE_BLACKLISTS
#include <schannel.h>
#define SECURITY_WIN32
#include <security.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <string_view>

#include "internal/http/tls/schannel_credentials_windows.h"
#include "internal/sys/wide.h"
#include "tls_data.h"

namespace qelva::http::tls {
namespace {

namespace data = qelva::tlsdata;

// A file of the test's own in the temporary directory, removed at the end.
class TempFile {
public:
    explicit TempFile(std::string_view content) {
        static std::atomic<int> counter{0};
        wchar_t directory[MAX_PATH];
        GetTempPathW(MAX_PATH, directory);
        path_ = sys::Narrow(directory) + "qelva-tls-" + std::to_string(GetCurrentProcessId()) + "-" +
                std::to_string(counter++) + ".pem";
        HANDLE file = CreateFileW(sys::Wide(path_).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_NE(file, INVALID_HANDLE_VALUE);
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

template <class T>
std::string errorText(const Result<T>& result) {
    return !result ? result.error().text : "(no error)";
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

Settings settings(std::string cert, std::string key, std::string clientCa, std::string thumbprint) {
    Settings made;
    made.certificateFile = std::move(cert);
    made.keyFile = std::move(key);
    made.clientCaFile = std::move(clientCa);
    made.thumbprint = std::move(thumbprint);
    return made;
}

Settings withCrl(Settings made) {
    made.crlFile = "crl.pem";
    return made;
}

TEST(TlsSettings, NamesTheCombinationsThatCannotWork) {
    struct Case {
        Settings settings;
        std::string_view error;  // empty: accepted
    };
    const Case cases[] = {
        {settings("c.pem", "k.pem", "", ""), ""},
        {settings("c.pem", "k.pem", "ca.pem", ""), ""},
        {settings("", "", "", "ABCAF14490E30D5EE0FF1FC21731FB79F459A7F2"), ""},
        {settings("", "", "ca.pem", "ABCAF14490E30D5EE0FF1FC21731FB79F459A7F2"), ""},
        {settings("", "", "", ""), ""},  // TLS off
        {settings("c.pem", "", "", ""), "QELVA_AGENT_TLS_KEY: not set, while QELVA_AGENT_TLS_CERT is"},
        {settings("", "k.pem", "", ""), "QELVA_AGENT_TLS_CERT: not set, while QELVA_AGENT_TLS_KEY is"},
        {settings("c.pem", "k.pem", "", "AB"), "set one or the other"},
        {settings("", "", "ca.pem", ""), "QELVA_AGENT_TLS_CERT: not set, while other TLS settings are"},
        {withCrl(settings("c.pem", "k.pem", "ca.pem", "")), ""},
        {withCrl(settings("", "", "ca.pem", "ABCAF14490E30D5EE0FF1FC21731FB79F459A7F2")), ""},
        {withCrl(settings("c.pem", "k.pem", "", "")), "QELVA_AGENT_TLS_CRL: set without QELVA_AGENT_TLS_CLIENT_CA"},
        {withCrl(settings("", "", "", "")), "QELVA_AGENT_TLS_CERT: not set, while other TLS settings are"},
    };
    for (const Case& c : cases) {
        const Result<> checked = CheckSettings(c.settings);
        if (c.error.empty()) {
            EXPECT_TRUE(checked) << checked.error().text;
        } else {
            ASSERT_FALSE(checked) << c.error;
            EXPECT_TRUE(contains(checked.error().text, c.error)) << checked.error().text;
        }
    }
}

TEST(PemCertificate, LoadsEachKeyFormWithItsCertificate) {
    const std::pair<std::string_view, std::string_view> pairs[] = {
        {data::server_ec_crt, data::server_ec_pkcs8_key},   {data::server_ec_crt, data::server_ec_sec1_key},
        {data::server_rsa_crt, data::server_rsa_pkcs8_key}, {data::server_rsa_crt, data::server_rsa_pkcs1_key},
        {data::server_ec_chain_crt, data::server_ec_pkcs8_key},
    };
    for (const auto& [certificate, key] : pairs) {
        TempFile cert(certificate), keyFile(key);
        auto loaded = LoadPemCertificate(cert.path(), keyFile.path(), nullptr);
        ASSERT_TRUE(loaded) << errorText(loaded);
        const CERT_CONTEXT* context = loaded->get();
        wchar_t name[64] = {};
        CertGetNameStringW(context, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 64);
        // The leaf, not the CA that follows it in the chain file.
        EXPECT_EQ(sys::Narrow(name).rfind("server-", 0), 0u) << sys::Narrow(name);
    }
}

TEST(PemCertificate, ChainFileKeepsTheIntermediatesBesideTheLeaf) {
    TempFile cert(data::server_ec_chain_crt), key(data::server_ec_pkcs8_key);
    auto loaded = LoadPemCertificate(cert.path(), key.path(), nullptr);
    ASSERT_TRUE(loaded) << errorText(loaded);
    int count = 0;
    for (const CERT_CONTEXT* c = nullptr; (c = CertEnumCertificatesInStore((*loaded)->hCertStore, c));)
        ++count;
    EXPECT_EQ(count, 2);
}

// SChannel sends the chain it builds from the system's stores: the chain
// file's CA must be in an intermediate CA store afterwards, the leaf not.
TEST(PemCertificate, TheChainFileCaGoesWhereTheSentChainIsBuiltFrom) {
    TempFile cert(data::server_ec_chain_crt), key(data::server_ec_pkcs8_key);
    auto loaded = LoadPemCertificate(cert.path(), key.path(), nullptr);
    ASSERT_TRUE(loaded) << errorText(loaded);
    const CERT_CONTEXT* leaf = loaded->get();
    const CERT_CONTEXT* ca = nullptr;
    for (const CERT_CONTEXT* c = nullptr; (c = CertEnumCertificatesInStore(leaf->hCertStore, c));)
        if (!CertCompareCertificate(X509_ASN_ENCODING, c->pCertInfo, leaf->pCertInfo)) ca = CertDuplicateCertificateContext(c);
    ASSERT_NE(ca, nullptr);
    // Whether a CA store has it (the account's store shows the machine's
    // too), taking every copy out, so that the test leaves nothing behind.
    const auto takeOut = [](const CERT_CONTEXT* wanted) {
        bool found = false;
        for (const DWORD location : {CERT_SYSTEM_STORE_LOCAL_MACHINE, CERT_SYSTEM_STORE_CURRENT_USER}) {
            HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, location, L"CA");
            if (!store) continue;
            while (const CERT_CONTEXT* hit = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0,
                                                                        CERT_FIND_EXISTING, wanted, nullptr)) {
                found = true;
                if (!CertDeleteCertificateFromStore(hit)) break;  // frees the context too  // frees the context too
            }
            CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr);
            CertCloseStore(store, 0);
        }
        return found;
    };
    takeOut(ca);
    ASSERT_FALSE(takeOut(ca)) << "the CA cannot be taken out of the intermediate stores";
    const Result<> stored = StoreIntermediates(leaf);
    ASSERT_TRUE(stored) << stored.error().text;
    EXPECT_TRUE(takeOut(ca));
    EXPECT_FALSE(takeOut(leaf));
    CertFreeCertificateContext(ca);
}

TEST(PemCertificate, FatalTextsNameTheSettingAndTheFile) {
    TempFile ecCert(data::server_ec_crt), ecKey(data::server_ec_pkcs8_key), otherKey(data::other_ec_key),
        expired(data::expired_crt), rsaKey(data::server_rsa_pkcs8_key), encrypted(data::encrypted_key),
        notPem("not a certificate\n"), damaged("-----BEGIN CERTIFICATE-----\nZm9v*\n-----END CERTIFICATE-----\n");
    const std::string missing = ecCert.path() + ".missing";
    struct Case {
        std::string cert, key;
        std::string expected;
    };
    const Case cases[] = {
        {missing, ecKey.path(), "QELVA_AGENT_TLS_CERT: open " + missing + ": "},
        {ecCert.path(), missing, "QELVA_AGENT_TLS_KEY: open " + missing + ": "},
        {notPem.path(), ecKey.path(), "QELVA_AGENT_TLS_CERT: " + notPem.path() + ": no PEM certificate"},
        {damaged.path(), ecKey.path(), "QELVA_AGENT_TLS_CERT: " + damaged.path() + ": PEM block"},
        {ecKey.path(), ecKey.path(), ": no PEM certificate"},
        {ecCert.path(), otherKey.path(),
         "QELVA_AGENT_TLS_KEY: " + otherKey.path() + ": the key does not belong to the certificate in " + ecCert.path()},
        {ecCert.path(), rsaKey.path(), "does not belong to the certificate"},
        {ecCert.path(), encrypted.path(), "QELVA_AGENT_TLS_KEY: " + encrypted.path() + ": TLS key: encrypted keys"},
        {ecCert.path(), ecCert.path(), "TLS key: no private key found"},
        // `openssl x509 -enddate` of expired.crt: notAfter=Jan  1 14:19:19 2027 GMT.
        {expired.path(), ecKey.path(),
         "QELVA_AGENT_TLS_CERT: " + expired.path() + ": the certificate expired on 2027-01-01 14:19:19 UTC"},
    };
    for (const Case& c : cases) {
        auto loaded = LoadPemCertificate(c.cert, c.key, nullptr);
        const std::string text = errorText(loaded);
        EXPECT_TRUE(contains(text, c.expected)) << text << "\nexpected: " << c.expected;
    }
}

TEST(PemCertificate, TheKeyStoreStepRunsOnlyForAGoodPair) {
    static int calls = 0;
    calls = 0;
    const PrivateKeyStorer counting = [](const CERT_CONTEXT*, const PrivateKey&) -> Result<> {
        ++calls;
        return Error{"stored nowhere"};
    };
    TempFile cert(data::server_ec_crt), key(data::server_ec_pkcs8_key), other(data::other_ec_key);
    EXPECT_EQ(errorText(LoadPemCertificate(cert.path(), other.path(), counting)).find("stored nowhere"), std::string::npos);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(errorText(LoadPemCertificate(cert.path(), key.path(), counting)), "stored nowhere");
    EXPECT_EQ(calls, 1);
}

UniqueCertificate certificateOf(std::string_view pem) {
    auto blocks = ParsePem(pem);
    const Bytes& der = blocks->at(0).der;
    return UniqueCertificate(CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size())));
}

// --- The machine store -------------------------------------------------------

// A certificate placed in the local machine's Personal store for one test
// (Wine's prefix is the test's own), removed at the end.
class MachineStoreEntry {
public:
    // `key`, when given, names the certificate's key before it is stored (a
    // property set afterwards is not written out by Wine).
    explicit MachineStoreEntry(std::string_view pem, const CRYPT_KEY_PROV_INFO* key = nullptr) {
        store_ = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"MY");
        EXPECT_NE(store_, nullptr) << GetLastError();
        auto blocks = ParsePem(pem);
        const Bytes& der = blocks->at(0).der;
        const CERT_CONTEXT* loose =
            CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
        EXPECT_NE(loose, nullptr);
        if (key) {
            EXPECT_TRUE(CertSetCertificateContextProperty(loose, CERT_KEY_PROV_INFO_PROP_ID, 0, key));
        }
        EXPECT_TRUE(CertAddCertificateContextToStore(store_, loose, CERT_STORE_ADD_REPLACE_EXISTING, &cert_));
        CertFreeCertificateContext(loose);
        DWORD size = sizeof thumbprint_;
        CertGetCertificateContextProperty(cert_, CERT_SHA1_HASH_PROP_ID, thumbprint_, &size);
        commit();
    }
    // What another opening of the store sees (Wine writes the store out only
    // when told or closed).
    void commit() { CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr); }
    ~MachineStoreEntry() {
        if (cert_) CertDeleteCertificateFromStore(cert_);  // frees the context too
        if (store_) CertCloseStore(store_, 0);
    }
    MachineStoreEntry(const MachineStoreEntry&) = delete;
    MachineStoreEntry& operator=(const MachineStoreEntry&) = delete;
    const CERT_CONTEXT* cert() const { return cert_; }
    std::string thumbprint() const {
        std::string text;
        char pair[3];
        for (const BYTE b : thumbprint_) {
            std::snprintf(pair, sizeof pair, "%02x", b);
            text += pair;
        }
        return text;
    }

private:
    HCERTSTORE store_ = nullptr;
    const CERT_CONTEXT* cert_ = nullptr;
    BYTE thumbprint_[20] = {};
};

TEST(MachineStore, RefusesWhatCannotServe) {
    // Malformed, absent, without a private key, expired: each a clear line.
    EXPECT_TRUE(contains(errorText(FindMachineCertificate("not a thumbprint")), "QELVA_AGENT_TLS_THUMBPRINT: not a SHA-1"));
    {
        MachineStoreEntry entry(data::server_ec_crt);  // makes sure the store exists
        const std::string absent = errorText(FindMachineCertificate("00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff 00 11 22 33"));
        EXPECT_TRUE(contains(absent, "QELVA_AGENT_TLS_THUMBPRINT: no certificate with thumbprint "
                                     "00112233445566778899AABBCCDDEEFF00112233 in the local machine's Personal (My) store"))
            << absent;
        // `openssl x509 -fingerprint -sha1` of server-ec.crt.
        EXPECT_EQ(entry.thumbprint(), "abcaf14490e30d5ee0ff1fc21731fb79f459a7f2");
        const std::string keyless = errorText(FindMachineCertificate(entry.thumbprint()));
        EXPECT_TRUE(contains(keyless, "has no private key that the agent's account can use")) << keyless;
    }
    MachineStoreEntry expired(data::expired_crt);
    const std::string text = errorText(FindMachineCertificate(expired.thumbprint()));
    EXPECT_TRUE(contains(text, "expired on 2027-01-01 14:19:19 UTC")) << text;
}

TEST(MachineStore, FindsACertificateWithItsKey) {
    // The key goes into a legacy key container, as a PFX imported with
    // certutil may put it (Wine's crypt32 reads PKCS#1 RSA keys; the CNG
    // import is the agent's own business, not this test's). Wine does not
    // write a key's name into the machine store, so the lookup runs on an
    // in-memory store here; the machine store's opening is the test above.
    auto blocks = ParsePem(data::server_rsa_pkcs1_key);
    const Bytes& der = blocks->at(0).der;
    BYTE* blob = nullptr;
    DWORD blobSize = 0;
    ASSERT_TRUE(CryptDecodeObjectEx(X509_ASN_ENCODING, PKCS_RSA_PRIVATE_KEY, der.data(), static_cast<DWORD>(der.size()),
                                    CRYPT_DECODE_ALLOC_FLAG, nullptr, &blob, &blobSize));
    const std::wstring container = L"qelva-tls-test-" + std::to_wstring(GetCurrentProcessId());
    // Wine reuses process ids, and a run that stopped half-way leaves its
    // container behind.
    struct Container {
        const std::wstring& name;
        void drop() const {
            HCRYPTPROV gone = 0;
            CryptAcquireContextW(&gone, name.c_str(), nullptr, PROV_RSA_FULL, CRYPT_DELETEKEYSET);
        }
        ~Container() { drop(); }
    } cleanup{container};
    cleanup.drop();
    HCRYPTPROV provider = 0;
    ASSERT_TRUE(CryptAcquireContextW(&provider, container.c_str(), nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET))
        << GetLastError();
    HCRYPTKEY key = 0;
    EXPECT_TRUE(CryptImportKey(provider, blob, blobSize, 0, 0, &key)) << GetLastError();
    LocalFree(blob);
    CryptDestroyKey(key);
    CryptReleaseContext(provider, 0);

    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
    const UniqueCertificate withKey = certificateOf(data::server_rsa_crt);
    const UniqueCertificate without = certificateOf(data::server_ec_crt);
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = const_cast<wchar_t*>(container.c_str());
    info.dwProvType = PROV_RSA_FULL;
    info.dwKeySpec = AT_KEYEXCHANGE;
    ASSERT_TRUE(CertSetCertificateContextProperty(withKey.get(), CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    ASSERT_TRUE(CertAddCertificateContextToStore(store, withKey.get(), CERT_STORE_ADD_ALWAYS, nullptr));
    ASSERT_TRUE(CertAddCertificateContextToStore(store, without.get(), CERT_STORE_ADD_ALWAYS, nullptr));

    BYTE hash[20];
    DWORD size = sizeof hash;
    CertGetCertificateContextProperty(withKey.get(), CERT_SHA1_HASH_PROP_ID, hash, &size);
    // Upper case with colons, as certutil shows it.
    std::string shown;
    for (const BYTE b : hash) {
        char pair[4];
        std::snprintf(pair, sizeof pair, shown.empty() ? "%02X" : ":%02X", b);
        shown += pair;
    }
    auto found = FindCertificate(store, shown, "the test store");
    ASSERT_TRUE(found) << errorText(found);
    EXPECT_TRUE(CertCompareCertificate(X509_ASN_ENCODING, (*found)->pCertInfo,
                                       withKey->pCertInfo));
    // The other one has no key: refused.
    const std::string keyless =
        errorText(FindCertificate(store, "abcaf14490e30d5ee0ff1fc21731fb79f459a7f2", "the test store"));
    EXPECT_TRUE(contains(keyless, "has no private key")) << keyless;
    CertCloseStore(store, 0);
}

// --- Client certificates ---------------------------------------------------------

TEST(ClientCertificate, AcceptsOnlyCertificatesIssuedUnderTheBundleForClients) {
    TempFile bundle(data::ca_crt);
    auto roots = LoadClientCas(bundle.path());
    ASSERT_TRUE(roots) << errorText(roots);
    HCERTSTORE store = *roots;
    struct Case {
        std::string_view certificate;
        std::string_view refusal;  // empty: accepted
    };
    const Case cases[] = {
        {data::client_crt, ""},
        {data::server_ec_crt, "not valid for client authentication"},  // issued for servers only
        {data::expired_crt, "expired"},
        {data::p384_crt, "not issued by a CA of QELVA_AGENT_TLS_CLIENT_CA"},  // self-signed, elsewhere
        // No extended key usage: good for anything to the system, so for nothing here.
        {data::no_eku_client_crt, "not valid for client authentication (it names no extended key usage)"},
    };
    for (const Case& c : cases) {
        const UniqueCertificate cert = certificateOf(c.certificate);
        const Result<> verified = VerifyClientChain(store, cert.get());
        if (c.refusal.empty()) {
            EXPECT_TRUE(verified) << verified.error().text;
        } else {
            ASSERT_FALSE(verified) << c.refusal;
            EXPECT_TRUE(contains(verified.error().text, c.refusal)) << verified.error().text;
        }
    }
    const Result<> none = VerifyClientChain(store, nullptr);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text, "the client sent no certificate");
    CertCloseStore(store, 0);
}

TEST(ClientCertificate, BundleErrorsNameTheSetting) {
    TempFile notPem("nothing here\n");
    EXPECT_TRUE(contains(errorText(LoadClientCas(notPem.path())),
                         "QELVA_AGENT_TLS_CLIENT_CA: " + notPem.path() + ": no PEM certificate"));
    EXPECT_TRUE(contains(errorText(LoadClientCas(notPem.path() + ".missing")), "QELVA_AGENT_TLS_CLIENT_CA: open "));
}

TEST(ClientCertificate, TheBundleHoldsCurrentCertificatesOnly) {
    struct Row {
        std::string content;
        std::string error;  // after "QELVA_AGENT_TLS_CLIENT_CA: <path>: "; empty: taken
    };
    const Row rows[] = {
        {std::string(data::ca_crt), ""},
        {std::string(data::ca_crt) + std::string(data::ca_crl),
         "PEM block 2 is \"X509 CRL\", not a certificate; the bundle holds CA certificates only (CRLs go in "
         "QELVA_AGENT_TLS_CRL)"},
        {std::string(data::ca_crt) + std::string(data::server_ec_pkcs8_key),
         "PEM block 2 is \"PRIVATE KEY\", not a certificate"},
        {std::string(data::expired_crt), "every CA certificate in it has expired"},
        {std::string(data::expired_crt) + std::string(data::ca_crt), ""},
    };
    for (const Row& row : rows) {
        TempFile bundle(row.content);
        auto roots = LoadClientCas(bundle.path());
        if (row.error.empty()) {
            ASSERT_TRUE(roots) << roots.error().text;
            CertCloseStore(*roots, 0);
        } else {
            EXPECT_TRUE(contains(errorText(roots), "QELVA_AGENT_TLS_CLIENT_CA: " + bundle.path() + ": " + row.error))
                << errorText(roots);
        }
    }
}

TEST(ClientCertificate, TheCrlFileIsReadAndChecked) {
    TempFile bundle(data::ca_crt);
    auto roots = LoadClientCas(bundle.path());
    ASSERT_TRUE(roots) << errorText(roots);
    TempFile both(std::string(data::ca_crt) + std::string(data::p384_crt));
    auto twoRoots = LoadClientCas(both.path());
    ASSERT_TRUE(twoRoots) << errorText(twoRoots);
    struct Row {
        std::string content;
        HCERTSTORE roots;
        std::string error;  // after "QELVA_AGENT_TLS_CRL: <path>: "; empty: taken
    };
    const Row rows[] = {
        {std::string(data::ca_crl), *roots, ""},
        {std::string(data::stale_crl), *roots, "the CRL of CN=qelva test CA is out of date since "},
        {std::string(data::ca_crt), *roots, "PEM block 1 is \"CERTIFICATE\", not a CRL; the file holds CRLs only"},
        {"no PEM here\n", *roots, "no PEM CRL"},
        {std::string(data::ca_crl), *twoRoots, "no CRL of CN=p384, a CA of QELVA_AGENT_TLS_CLIENT_CA"},
    };
    for (const Row& row : rows) {
        TempFile file(row.content);
        auto crls = LoadCrls(file.path(), row.roots);
        if (row.error.empty()) {
            ASSERT_TRUE(crls) << crls.error().text;
            CertCloseStore(*crls, 0);
        } else {
            EXPECT_TRUE(contains(errorText(crls), "QELVA_AGENT_TLS_CRL: " + file.path() + ": " + row.error))
                << errorText(crls);
        }
    }
    CertCloseStore(*roots, 0);
    CertCloseStore(*twoRoots, 0);
}

TEST(ClientCertificate, NamedByCommonNameAndSha256) {
    const UniqueCertificate cert = certificateOf(data::client_crt);
    const ClientIdentity identity = IdentityOf(cert.get());
    EXPECT_EQ(identity.subject, "CN=client");
    // openssl x509 -fingerprint -sha256 of tests/http/data/tls/client.crt
    EXPECT_EQ(identity.sha256, "e8b59332ae02eb7371019784683e85f845eee93f6fc83a177cbbd5c1abe6e115");
}

}  // namespace
}  // namespace qelva::http::tls
