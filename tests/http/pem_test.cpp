#include "internal/http/tls/pem.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "tls_data.h"

namespace qelva::http {
namespace {

namespace data = qelva::tlsdata;

Bytes derOf(std::string_view pem) {
    auto blocks = ParsePem(pem);
    EXPECT_TRUE(blocks);
    if (!blocks) return {};
    auto& list = *blocks;
    EXPECT_FALSE(list.empty());
    return list.empty() ? Bytes() : list.front().der;
}

PrivateKey keyOf(std::string_view pem) {
    auto key = ParsePrivateKeyPem(pem);
    if (!key) ADD_FAILURE() << key.error().text;
    return key ? *key : PrivateKey{};
}

std::string errorOf(std::string_view pem) {
    auto key = ParsePrivateKeyPem(pem);
    return !key ? key.error().text : "(no error)";
}

TEST(Pem, ReadsEveryBlockInOrderAndSkipsTextBetween) {
    const std::string text = "Bag Attributes\n    localKeyID: 01\n" + std::string(data::server_ec_chain_crt);
    auto blocks = ParsePem(text);
    ASSERT_TRUE(blocks) << blocks.error().text;
    const auto& list = *blocks;
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].label, "CERTIFICATE");
    EXPECT_EQ(list[0].der, derOf(data::server_ec_crt));
    EXPECT_EQ(list[1].der, derOf(data::ca_crt));
    EXPECT_EQ(list[0].der.front(), 0x30);  // a DER SEQUENCE
}

TEST(Pem, DecodesBase64ByTheBook) {
    // RFC 4648 test vectors, one per padding length, with a line break inside.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"Zm9v", "foo"}, {"Zm9vYg==", "foob"}, {"Zm9v\nYmE=", "fooba"}, {"Zm9vYmFy", "foobar"}};
    for (const auto& [encoded, plain] : cases) {
        const std::string text = "-----BEGIN X-----\n" + std::string(encoded) + "\n-----END X-----\n";
        auto blocks = ParsePem(text);
        ASSERT_TRUE(blocks) << encoded;
        const Bytes& der = blocks->at(0).der;
        EXPECT_EQ(std::string(der.begin(), der.end()), plain) << encoded;
    }
}

TEST(Pem, RefusesDamagedBlocks) {
    const std::string_view cases[] = {
        "-----BEGIN CERTIFICATE-----\nZm9v*mFy\n-----END CERTIFICATE-----\n",     // not base64
        "-----BEGIN CERTIFICATE-----\nZm9vYg=\n-----END CERTIFICATE-----\n",      // short group
        "-----BEGIN CERTIFICATE-----\nZg==Zm9v\n-----END CERTIFICATE-----\n",     // data after padding
        "-----BEGIN CERTIFICATE-----\nZh==\n-----END CERTIFICATE-----\n",         // stray bits
        "-----BEGIN CERTIFICATE-----\nZm9v\n-----END PRIVATE KEY-----\n",         // other label
        "-----BEGIN CERTIFICATE-----\nZm9v\n",                                    // never ends
        "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n",               // empty
        "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nZm9v\n-----END RSA PRIVATE KEY-----\n",
    };
    for (const std::string_view text : cases)
        EXPECT_FALSE(ParsePem(text)) << text;
    // No block at all is no error here: the caller says what it missed.
    auto none = ParsePem("just text\n");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST(PrivateKeyPem, ReadsTheFormsOpensslWrites) {
    // One EC key as PKCS#8 and as SEC1, one RSA key as PKCS#8 and as PKCS#1:
    // each pair gives the same numbers.
    const auto ec8 = keyOf(data::server_ec_pkcs8_key);
    const auto ec1 = keyOf(data::server_ec_sec1_key);
    ASSERT_TRUE(std::holds_alternative<EcPrivateKey>(ec8));
    ASSERT_TRUE(std::holds_alternative<EcPrivateKey>(ec1));
    const auto& a = std::get<EcPrivateKey>(ec8);
    const auto& b = std::get<EcPrivateKey>(ec1);
    EXPECT_EQ(a.curve, Curve::P256);
    EXPECT_EQ(a.privateScalar.size(), 32u);
    EXPECT_EQ(a.x.size(), 32u);
    EXPECT_EQ(a.y.size(), 32u);
    EXPECT_EQ(a.privateScalar, b.privateScalar);
    EXPECT_EQ(a.x, b.x);
    EXPECT_EQ(a.y, b.y);

    const auto rsa8 = keyOf(data::server_rsa_pkcs8_key);
    const auto rsa1 = keyOf(data::server_rsa_pkcs1_key);
    ASSERT_TRUE(std::holds_alternative<RsaPrivateKey>(rsa8));
    ASSERT_TRUE(std::holds_alternative<RsaPrivateKey>(rsa1));
    const auto& r = std::get<RsaPrivateKey>(rsa8);
    EXPECT_EQ(r.modulus.size(), 256u);                        // 2048 bits, sign byte dropped
    EXPECT_EQ(r.publicExponent, (Bytes{0x01, 0x00, 0x01}));  // openssl's default, 65537
    EXPECT_EQ(r.prime1.size(), 128u);
    EXPECT_EQ(r.modulus, std::get<RsaPrivateKey>(rsa1).modulus);
    EXPECT_EQ(r.coefficient, std::get<RsaPrivateKey>(rsa1).coefficient);

    const auto p384 = keyOf(data::p384_key);
    ASSERT_TRUE(std::holds_alternative<EcPrivateKey>(p384));
    EXPECT_EQ(std::get<EcPrivateKey>(p384).curve, Curve::P384);
    EXPECT_EQ(std::get<EcPrivateKey>(p384).x.size(), 48u);
}

TEST(PrivateKeyPem, SaysWhyAKeyCannotBeUsed) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {data::encrypted_key, "encrypted keys are not supported"},
        {data::ed25519_key, "unsupported key algorithm"},
        {data::server_ec_nopublic_key, "no public point"},
        {data::server_ec_crt, "no private key found"},
        {"", "no private key found"},
    };
    for (const auto& [pem, why] : cases) {
        const std::string text = errorOf(pem);
        EXPECT_NE(text.find(why), std::string::npos) << text;
        EXPECT_TRUE(text.starts_with("TLS key: ")) << text;
    }
}

TEST(PrivateKeyPem, RefusesATruncatedKey) {
    // Every shorter DER of a real key, re-armoured: none may read past its end
    // or be taken as a key.
    const Bytes der = derOf(data::server_ec_pkcs8_key);
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t size = 0; size < der.size(); ++size) {
        std::string b64;
        for (std::size_t i = 0; i < size; i += 3) {
            const std::uint32_t v = (std::uint32_t(der[i]) << 16) | (i + 1 < size ? std::uint32_t(der[i + 1]) << 8 : 0) |
                                    (i + 2 < size ? der[i + 2] : 0);
            b64 += kAlphabet[(v >> 18) & 63];
            b64 += kAlphabet[(v >> 12) & 63];
            b64 += i + 1 < size ? kAlphabet[(v >> 6) & 63] : '=';
            b64 += i + 2 < size ? kAlphabet[v & 63] : '=';
        }
        const std::string pem = "-----BEGIN PRIVATE KEY-----\n" + b64 + "\n-----END PRIVATE KEY-----\n";
        EXPECT_FALSE(ParsePrivateKeyPem(pem)) << size;
    }
}

TEST(KeyMatchesCertificate, PairsEachKeyWithItsOwnCertificateOnly) {
    struct Case {
        std::string_view key, certificate;
        bool matches;
    };
    const Case cases[] = {
        {data::server_ec_pkcs8_key, data::server_ec_crt, true},
        {data::server_ec_sec1_key, data::server_ec_crt, true},
        {data::server_ec_pkcs8_key, data::expired_crt, true},  // same key, other certificate
        {data::server_rsa_pkcs8_key, data::server_rsa_crt, true},
        {data::server_rsa_pkcs1_key, data::server_rsa_crt, true},
        {data::p384_key, data::p384_crt, true},
        {data::other_ec_key, data::server_ec_crt, false},
        {data::server_ec_pkcs8_key, data::client_crt, false},
        {data::server_ec_pkcs8_key, data::server_rsa_crt, false},
        {data::server_rsa_pkcs8_key, data::server_ec_crt, false},
        {data::p384_key, data::server_ec_crt, false},
        {data::ca_key, data::ca_crt, true},
    };
    for (const Case& c : cases) {
        const PrivateKey key = keyOf(c.key);
        EXPECT_EQ(KeyMatchesCertificate(key, derOf(c.certificate)), c.matches) << c.key.substr(0, 40);
    }
    // Not a certificate at all.
    const Bytes garbage{0x30, 0x03, 0x02, 0x01, 0x00};
    EXPECT_FALSE(KeyMatchesCertificate(keyOf(data::server_ec_pkcs8_key), garbage));
}

TEST(Thumbprint, TakesTheFormsAdministratorsCopy) {
    // `openssl x509 -fingerprint -sha1` of server-ec.crt.
    const std::array<std::uint8_t, 20> expected{0xAB, 0xCA, 0xF1, 0x44, 0x90, 0xE3, 0x0D, 0x5E, 0xE0, 0xFF,
                                                0x1F, 0xC2, 0x17, 0x31, 0xFB, 0x79, 0xF4, 0x59, 0xA7, 0xF2};
    const std::string_view good[] = {
        "ABCAF14490E30D5EE0FF1FC21731FB79F459A7F2",
        "abcaf14490e30d5ee0ff1fc21731fb79f459a7f2",
        "AB:CA:F1:44:90:E3:0D:5E:E0:FF:1F:C2:17:31:FB:79:F4:59:A7:F2",
        "ab ca f1 44 90 e3 0d 5e e0 ff 1f c2 17 31 fb 79 f4 59 a7 f2",
        "\xE2\x80\x8E" "abcaf14490e30d5ee0ff1fc21731fb79f459a7f2",  // the certificate dialog's mark
    };
    for (const std::string_view text : good) {
        auto parsed = ParseThumbprint(text);
        ASSERT_TRUE(parsed) << text;
        EXPECT_EQ(*parsed, expected) << text;
    }
    const std::string_view bad[] = {
        "", "ABCAF14490E30D5EE0FF1FC21731FB79F459A7F",   // 39 digits
        "ABCAF14490E30D5EE0FF1FC21731FB79F459A7F2A",     // 41
        "GBCAF14490E30D5EE0FF1FC21731FB79F459A7F2",      // not hexadecimal
        "ABCAF14490E30D5EE0FF1FC21731FB79F459A7F2\n",
    };
    for (const std::string_view text : bad) {
        auto parsed = ParseThumbprint(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_NE(parsed.error().text.find("QELVA_AGENT_TLS_THUMBPRINT"), std::string::npos);
    }
}

// What a CA bundle and a CRL file may hold, in the fatal line's words.
TEST(Pem, BundleAndCrlFilesHoldTheirOwnBlocksOnly) {
    const auto blocks = [](std::initializer_list<const char*> labels) {
        std::vector<PemBlock> made;
        for (const char* label : labels) made.push_back(PemBlock{label, Bytes{1}});
        return made;
    };
    struct Row {
        bool crl;  // the CRL file, else the CA bundle
        std::vector<PemBlock> blocks;
        std::string error;  // empty: taken
    };
    const Row rows[] = {
        {false, blocks({"CERTIFICATE", "CERTIFICATE"}), ""},
        {false, blocks({}), ""},  // "no PEM certificate" is the loader's own line
        {false, blocks({"CERTIFICATE", "X509 CRL"}),
         "QELVA_AGENT_TLS_CLIENT_CA: b.pem: PEM block 2 is \"X509 CRL\", not a certificate; the bundle holds CA "
         "certificates only (CRLs go in QELVA_AGENT_TLS_CRL)"},
        {false, blocks({"EC PRIVATE KEY", "CERTIFICATE"}),
         "QELVA_AGENT_TLS_CLIENT_CA: b.pem: PEM block 1 is \"EC PRIVATE KEY\", not a certificate; a private key has no "
         "place here, and one that was stored with the bundle should be replaced"},
        {false, blocks({"CERTIFICATE", "TRUSTED CERTIFICATE"}),
         "QELVA_AGENT_TLS_CLIENT_CA: b.pem: PEM block 2 is \"TRUSTED CERTIFICATE\", not a certificate; the bundle "
         "holds CA certificates only (CRLs go in QELVA_AGENT_TLS_CRL)"},
        {true, blocks({"X509 CRL", "X509 CRL"}), ""},
        {true, blocks({}), "QELVA_AGENT_TLS_CRL: b.pem: no PEM CRL"},
        {true, blocks({"X509 CRL", "CERTIFICATE"}),
         "QELVA_AGENT_TLS_CRL: b.pem: PEM block 2 is \"CERTIFICATE\", not a CRL; the file holds CRLs only"},
        {true, blocks({"PRIVATE KEY"}),
         "QELVA_AGENT_TLS_CRL: b.pem: PEM block 1 is \"PRIVATE KEY\", not a CRL; a private key has no place here, "
         "and one that was stored with the bundle should be replaced"},
    };
    for (const Row& row : rows) {
        const Result<> got = row.crl ? CheckCrlBlocks("b.pem", row.blocks) : CheckCaBundleBlocks("b.pem", row.blocks);
        if (row.error.empty()) {
            EXPECT_TRUE(got) << got.error().text;
        } else {
            ASSERT_FALSE(got) << row.error;
            EXPECT_EQ(got.error().text, row.error);
        }
    }
}

}  // namespace
}  // namespace qelva::http
