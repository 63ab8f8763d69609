#pragma once

// What the certificate and key files of the TLS settings hold, read without
// the platform's crypto library: Windows' own decoders cover only some of the
// key formats that openssl writes (no PKCS#8, no SEC1 EC keys under every
// host we test on), and a key must be taken apart anyway to hand its numbers
// to the system's key store. Only reading and comparing here; nothing signs.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/error/error.h"

namespace qelva::http {

using Bytes = std::vector<std::uint8_t>;

// One "-----BEGIN <label>-----" ... "-----END <label>-----" block, decoded.
struct PemBlock {
    std::string label;
    Bytes der;
};

// Every PEM block of a file, in order; text between blocks is ignored (openssl
// writes "Bag Attributes" and comments there). Damaged base64, an END line
// that does not match its BEGIN, or a block left open is an error; a file
// with no block at all gives an empty list.
Result<std::vector<PemBlock>> ParsePem(std::string_view text);

// A client CA bundle holds certificates ("CERTIFICATE" blocks) and nothing
// else: a CRL or a private key in it is a mistake the operator must hear of,
// not a block to skip. The error is the fatal line, naming
// QELVA_AGENT_TLS_CLIENT_CA and `path`.
Result<> CheckCaBundleBlocks(std::string_view path, const std::vector<PemBlock>& blocks);

// The CRL file holds "X509 CRL" blocks, at least one, and nothing else; the
// error names QELVA_AGENT_TLS_CRL and `path`.
Result<> CheckCrlBlocks(std::string_view path, const std::vector<PemBlock>& blocks);

enum class Curve { P256, P384, P521 };

// The size in bytes of one coordinate (and of the private scalar) on `curve`.
std::size_t CoordinateSize(Curve curve);

// A private key's numbers, big-endian, as the system's key blobs want them.
struct RsaPrivateKey {
    Bytes modulus, publicExponent, privateExponent, prime1, prime2, exponent1, exponent2, coefficient;
};
struct EcPrivateKey {
    Curve curve;
    Bytes privateScalar;  // CoordinateSize(curve) bytes
    Bytes x, y;           // the public point, CoordinateSize(curve) bytes each
};
using PrivateKey = std::variant<RsaPrivateKey, EcPrivateKey>;

// The private key of a PEM file: the first block labelled "PRIVATE KEY"
// (PKCS#8), "RSA PRIVATE KEY" (PKCS#1) or "EC PRIVATE KEY" (SEC1). RSA and EC
// keys on P-256, P-384 and P-521 are taken; an encrypted key, another
// algorithm, or an EC key written without its public point (which the key
// store needs) is an error that says so.
Result<PrivateKey> ParsePrivateKeyPem(std::string_view text);

// Whether `key` is the private half of the public key in `certificate`
// (DER). A certificate that cannot be read matches nothing.
bool KeyMatchesCertificate(const PrivateKey& key, std::span<const std::uint8_t> certificate);

// A certificate's SHA-1 thumbprint as administrators copy it: 40 hexadecimal
// digits in either case, with spaces or colons between them allowed and the
// invisible marks that the certificate dialog copies along (U+200E, U+200F,
// U+FEFF) ignored. Anything else is an error naming the value.
Result<std::array<std::uint8_t, 20>> ParseThumbprint(std::string_view text);

}  // namespace qelva::http
