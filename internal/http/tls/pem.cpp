#include "internal/http/tls/pem.h"

#include <algorithm>
#include <optional>

namespace qelva::http {

namespace {

// --- PEM ---------------------------------------------------------------

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Strict base64 of a block's body: white space between characters allowed,
// padding only at the end, nothing else.
std::optional<Bytes> decodeBase64(std::string_view body) {
    Bytes out;
    out.reserve(body.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    int padding = 0;
    std::size_t symbols = 0;
    for (const char c : body) {
        if (isSpace(c)) continue;
        if (c == '=') {
            ++padding;
            ++symbols;
            continue;
        }
        if (padding) return std::nullopt;  // data after padding
        const int v = base64Value(c);
        if (v < 0) return std::nullopt;
        ++symbols;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
        }
    }
    if (symbols % 4 != 0 || padding > 2) return std::nullopt;
    // The bits left over must be the zero fill of the last group.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// The label of a "-----BEGIN label-----" or "-----END label-----" line.
std::optional<std::string_view> lineLabel(std::string_view line, std::string_view prefix) {
    while (!line.empty() && isSpace(line.back())) line.remove_suffix(1);
    if (!line.starts_with(prefix) || !line.ends_with(kDashes) || line.size() < prefix.size() + kDashes.size())
        return std::nullopt;
    return line.substr(prefix.size(), line.size() - prefix.size() - kDashes.size());
}

// --- DER ---------------------------------------------------------------

struct Tlv {
    std::uint8_t tag = 0;
    std::span<const std::uint8_t> value;
    std::span<const std::uint8_t> whole;  // tag, length and value
};

// Reads DER elements one after another from a span. Definite lengths only,
// as DER requires; any overrun makes the reader fail for good.
class DerReader {
public:
    explicit DerReader(std::span<const std::uint8_t> data) : data_(data) {}

    bool empty() const { return data_.empty(); }
    bool failed() const { return failed_; }

    std::optional<Tlv> next() {
        if (failed_ || data_.size() < 2) return fail();
        const std::uint8_t tag = data_[0];
        if ((tag & 0x1f) == 0x1f) return fail();  // multi-byte tags never occur in key structures
        std::size_t length = data_[1];
        std::size_t offset = 2;
        if (length & 0x80) {
            const std::size_t count = length & 0x7f;
            if (count == 0 || count > 4 || data_.size() < 2 + count) return fail();
            length = 0;
            for (std::size_t i = 0; i < count; ++i) length = (length << 8) | data_[2 + i];
            offset += count;
        }
        if (data_.size() - offset < length) return fail();
        Tlv tlv{tag, data_.subspan(offset, length), data_.subspan(0, offset + length)};
        data_ = data_.subspan(offset + length);
        return tlv;
    }

    // The next element if it carries `tag`; a different tag leaves it unread.
    std::optional<Tlv> next(std::uint8_t tag) {
        if (failed_ || data_.empty() || data_[0] != tag) return fail();
        return next();
    }

    bool nextIs(std::uint8_t tag) const { return !failed_ && !data_.empty() && data_[0] == tag; }

private:
    std::optional<Tlv> fail() {
        failed_ = true;
        return std::nullopt;
    }

    std::span<const std::uint8_t> data_;
    bool failed_ = false;
};

constexpr std::uint8_t kInteger = 0x02;
constexpr std::uint8_t kBitString = 0x03;
constexpr std::uint8_t kOctetString = 0x04;
constexpr std::uint8_t kNull = 0x05;
constexpr std::uint8_t kOid = 0x06;
constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kContext0 = 0xa0;
constexpr std::uint8_t kContext1 = 0xa1;

// Object identifiers as their DER contents.
constexpr std::uint8_t kRsaEncryption[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
constexpr std::uint8_t kEcPublicKey[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
constexpr std::uint8_t kP256[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
constexpr std::uint8_t kP384[] = {0x2b, 0x81, 0x04, 0x00, 0x22};
constexpr std::uint8_t kP521[] = {0x2b, 0x81, 0x04, 0x00, 0x23};

bool same(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

std::optional<Curve> curveOf(std::span<const std::uint8_t> oid) {
    if (same(oid, kP256)) return Curve::P256;
    if (same(oid, kP384)) return Curve::P384;
    if (same(oid, kP521)) return Curve::P521;
    return std::nullopt;
}

// An INTEGER's magnitude without the sign byte DER adds; negative numbers
// have no place in a key.
std::optional<Bytes> unsignedInteger(const Tlv& tlv) {
    auto v = tlv.value;
    if (v.empty() || (v[0] & 0x80)) return std::nullopt;
    while (v.size() > 1 && v[0] == 0) v = v.subspan(1);
    return Bytes(v.begin(), v.end());
}

std::optional<std::uint64_t> smallInteger(const Tlv& tlv) {
    const auto magnitude = unsignedInteger(tlv);
    if (!magnitude || magnitude->size() > 8) return std::nullopt;
    std::uint64_t v = 0;
    for (const std::uint8_t b : *magnitude) v = (v << 8) | b;
    return v;
}

// A number left-padded with zeros to `size` bytes, or nothing if it is longer.
std::optional<Bytes> padded(std::span<const std::uint8_t> number, std::size_t size) {
    while (!number.empty() && number[0] == 0 && number.size() > size) number = number.subspan(1);
    if (number.size() > size) return std::nullopt;
    Bytes out(size - number.size(), 0);
    out.insert(out.end(), number.begin(), number.end());
    return out;
}

Error keyError(std::string_view why) { return Error{"TLS key: " + std::string(why)}; }

// RSAPrivateKey (RFC 8017 A.1.2), two primes only.
Result<PrivateKey> parseRsaPrivateKey(std::span<const std::uint8_t> der) {
    DerReader outer(der);
    const auto sequence = outer.next(kSequence);
    if (!sequence || !outer.empty()) return keyError("damaged RSA private key");
    DerReader in(sequence->value);
    const auto version = in.next(kInteger);
    if (!version) return keyError("damaged RSA private key");
    if (smallInteger(*version) != 0) return keyError("multi-prime RSA keys are not supported");
    RsaPrivateKey key;
    for (Bytes* field : {&key.modulus, &key.publicExponent, &key.privateExponent, &key.prime1, &key.prime2,
                         &key.exponent1, &key.exponent2, &key.coefficient}) {
        const auto tlv = in.next(kInteger);
        if (!tlv) return keyError("damaged RSA private key");
        auto number = unsignedInteger(*tlv);
        if (!number) return keyError("damaged RSA private key");
        *field = std::move(*number);
    }
    if (!in.empty()) return keyError("damaged RSA private key");
    return PrivateKey{std::move(key)};
}

// The public point's coordinates from an uncompressed point (0x04 || X || Y).
bool splitPoint(std::span<const std::uint8_t> point, std::size_t size, Bytes& x, Bytes& y) {
    if (point.size() != 1 + 2 * size || point[0] != 0x04) return false;
    x.assign(point.begin() + 1, point.begin() + 1 + static_cast<std::ptrdiff_t>(size));
    y.assign(point.begin() + 1 + static_cast<std::ptrdiff_t>(size), point.end());
    return true;
}

// ECPrivateKey (RFC 5915); `curveFromAlgorithm` is the curve named by the
// PKCS#8 wrapping, if any, which the inner parameters must agree with.
Result<PrivateKey> parseEcPrivateKey(std::span<const std::uint8_t> der, std::optional<Curve> curveFromAlgorithm) {
    DerReader outer(der);
    const auto sequence = outer.next(kSequence);
    if (!sequence || !outer.empty()) return keyError("damaged EC private key");
    DerReader in(sequence->value);
    const auto version = in.next(kInteger);
    if (!version || smallInteger(*version) != 1) return keyError("damaged EC private key");
    const auto scalar = in.next(kOctetString);
    if (!scalar) return keyError("damaged EC private key");
    std::optional<Curve> curve = curveFromAlgorithm;
    if (in.nextIs(kContext0)) {
        const auto parameters = in.next();
        if (!parameters) return keyError("damaged EC private key");
        DerReader p(parameters->value);
        const auto oid = p.next(kOid);
        if (!oid) return keyError("EC keys must name their curve");
        const auto named = curveOf(oid->value);
        if (!named) return keyError("unsupported EC curve (P-256, P-384 and P-521 are supported)");
        if (curve && *curve != *named) return keyError("damaged EC private key");
        curve = named;
    }
    if (!curve) return keyError("EC keys must name their curve");
    EcPrivateKey key{*curve, {}, {}, {}};
    const std::size_t size = CoordinateSize(*curve);
    auto d = padded(scalar->value, size);
    if (!d) return keyError("damaged EC private key");
    key.privateScalar = std::move(*d);
    if (!in.nextIs(kContext1))
        return keyError("the EC key holds no public point; write it again with `openssl ec`, which includes it");
    const auto wrapped = in.next();
    if (!wrapped) return keyError("damaged EC private key");
    DerReader w(wrapped->value);
    const auto bits = w.next(kBitString);
    if (!bits || bits->value.empty() || bits->value[0] != 0 ||
        !splitPoint(bits->value.subspan(1), size, key.x, key.y))
        return keyError("damaged EC private key (only uncompressed public points are supported)");
    return PrivateKey{std::move(key)};
}

// PrivateKeyInfo / OneAsymmetricKey (RFC 5208, RFC 5958).
Result<PrivateKey> parsePkcs8(std::span<const std::uint8_t> der) {
    DerReader outer(der);
    const auto sequence = outer.next(kSequence);
    if (!sequence || !outer.empty()) return keyError("damaged private key");
    DerReader in(sequence->value);
    const auto version = in.next(kInteger);
    const auto algorithm = in.next(kSequence);
    const auto octets = in.next(kOctetString);
    if (!version || !algorithm || !octets) return keyError("damaged private key");
    DerReader alg(algorithm->value);
    const auto oid = alg.next(kOid);
    if (!oid) return keyError("damaged private key");
    if (same(oid->value, kRsaEncryption)) {
        if (!alg.empty() && !alg.nextIs(kNull)) return keyError("damaged private key");
        return parseRsaPrivateKey(octets->value);
    }
    if (same(oid->value, kEcPublicKey)) {
        const auto curveOid = alg.next(kOid);
        if (!curveOid) return keyError("EC keys must name their curve");
        const auto curve = curveOf(curveOid->value);
        if (!curve) return keyError("unsupported EC curve (P-256, P-384 and P-521 are supported)");
        return parseEcPrivateKey(octets->value, curve);
    }
    return keyError("unsupported key algorithm (RSA and EC keys are supported)");
}

bool sameNumber(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    while (!a.empty() && a[0] == 0) a = a.subspan(1);
    while (!b.empty() && b[0] == 0) b = b.subspan(1);
    return same(a, b);
}

}  // namespace

std::size_t CoordinateSize(Curve curve) {
    switch (curve) {
        case Curve::P256: return 32;
        case Curve::P384: return 48;
        case Curve::P521: return 66;
    }
    return 0;
}

Result<std::vector<PemBlock>> ParsePem(std::string_view text) {
    std::vector<PemBlock> blocks;
    std::optional<std::string> open;
    std::string body;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!open) {
            if (const auto label = lineLabel(line, kBegin)) {
                open = std::string(*label);
                body.clear();
            }
            continue;
        }
        if (line.starts_with(kEnd)) {
            const auto label = lineLabel(line, kEnd);
            if (!label || *label != *open) return Error{"PEM block \"" + *open + "\" ends with a different label"};
            auto der = decodeBase64(body);
            if (!der || der->empty()) return Error{"PEM block \"" + *open + "\" holds damaged base64"};
            blocks.push_back(PemBlock{std::move(*open), std::move(*der)});
            open.reset();
            continue;
        }
        if (line.find(':') != std::string_view::npos)
            return Error{"PEM block \"" + *open + "\" is encrypted or has headers, which are not supported"};
        body.append(line);
        body.push_back('\n');
    }
    if (open) return Error{"PEM block \"" + *open + "\" has no END line"};
    return blocks;
}

Result<PrivateKey> ParsePrivateKeyPem(std::string_view text) {
    const Result<std::vector<PemBlock>> parsed = ParsePem(text);
    if (!parsed) return keyError(parsed.error().text);
    for (const PemBlock& block : *parsed) {
        if (block.label == "PRIVATE KEY") return parsePkcs8(block.der);
        if (block.label == "RSA PRIVATE KEY") return parseRsaPrivateKey(block.der);
        if (block.label == "EC PRIVATE KEY") return parseEcPrivateKey(block.der, std::nullopt);
        if (block.label == "ENCRYPTED PRIVATE KEY")
            return keyError("encrypted keys are not supported (write the key without a pass phrase and restrict "
                            "the file's access instead)");
    }
    return keyError("no private key found (a PEM block \"PRIVATE KEY\", \"RSA PRIVATE KEY\" or \"EC PRIVATE KEY\")");
}

bool KeyMatchesCertificate(const PrivateKey& key, std::span<const std::uint8_t> certificate) {
    // Certificate ::= SEQUENCE { tbsCertificate, ... }; tbsCertificate ::=
    // SEQUENCE { [0] version OPTIONAL, serialNumber, signature, issuer,
    // validity, subject, subjectPublicKeyInfo, ... } (RFC 5280 4.1).
    DerReader outer(certificate);
    const auto cert = outer.next(kSequence);
    if (!cert) return false;
    DerReader c(cert->value);
    const auto tbs = c.next(kSequence);
    if (!tbs) return false;
    DerReader t(tbs->value);
    if (t.nextIs(kContext0)) t.next();
    for (const std::uint8_t tag : {kInteger, kSequence, kSequence, kSequence, kSequence})
        if (!t.next(tag)) return false;
    const auto spki = t.next(kSequence);
    if (!spki) return false;
    DerReader s(spki->value);
    const auto algorithm = s.next(kSequence);
    const auto bits = s.next(kBitString);
    if (!algorithm || !bits || bits->value.empty() || bits->value[0] != 0) return false;
    const auto publicKey = bits->value.subspan(1);
    DerReader alg(algorithm->value);
    const auto oid = alg.next(kOid);
    if (!oid) return false;

    if (const auto* rsa = std::get_if<RsaPrivateKey>(&key)) {
        if (!same(oid->value, kRsaEncryption)) return false;
        DerReader pk(publicKey);
        const auto sequence = pk.next(kSequence);
        if (!sequence || !pk.empty()) return false;
        DerReader in(sequence->value);
        const auto n = in.next(kInteger);
        const auto e = in.next(kInteger);
        if (!n || !e || !in.empty()) return false;
        return sameNumber(n->value, rsa->modulus) && sameNumber(e->value, rsa->publicExponent);
    }
    const auto& ec = std::get<EcPrivateKey>(key);
    if (!same(oid->value, kEcPublicKey)) return false;
    const auto curveOid = alg.next(kOid);
    if (!curveOid || curveOf(curveOid->value) != ec.curve) return false;
    Bytes x, y;
    return splitPoint(publicKey, CoordinateSize(ec.curve), x, y) && x == ec.x && y == ec.y;
}

Result<std::array<std::uint8_t, 20>> ParseThumbprint(std::string_view text) {
    std::array<std::uint8_t, 20> out{};
    std::size_t digits = 0;
    const auto bad = [&] { return Error{"QELVA_AGENT_TLS_THUMBPRINT: not a SHA-1 thumbprint (40 hexadecimal digits): \"" +
                                        std::string(text) + "\""}; };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // U+200E and U+200F (E2 80 8E / E2 80 8F) and U+FEFF (EF BB BF) in UTF-8.
        const std::string_view rest = text.substr(i);
        if (rest.starts_with("\xE2\x80\x8E") || rest.starts_with("\xE2\x80\x8F") || rest.starts_with("\xEF\xBB\xBF")) {
            i += 2;
            continue;
        }
        if (c == ' ' || c == ':' || c == '\t') continue;
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else return bad();
        if (digits == 40) return bad();
        out[digits / 2] = static_cast<std::uint8_t>(out[digits / 2] | (digits % 2 ? v : v << 4));
        ++digits;
    }
    if (digits != 40) return bad();
    return out;
}

namespace {

// The first block not labelled `label`, as the fatal line names it.
Result<> onlyLabel(std::string_view setting, std::string_view path, const std::vector<PemBlock>& blocks,
                   std::string_view label, std::string_view what, std::string_view hint) {
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const std::string& found = blocks[i].label;
        if (found == label) continue;
        std::string line = std::string(setting) + ": " + std::string(path) + ": PEM block " + std::to_string(i + 1) +
                           " is \"" + found + "\", not " + std::string(what);
        if (found.find("PRIVATE KEY") != std::string::npos) {
            line += "; a private key has no place here, and one that was stored with the bundle should be replaced";
        } else {
            line += "; " + std::string(hint);
        }
        return Error{line};
    }
    return {};
}

}  // namespace

Result<> CheckCaBundleBlocks(std::string_view path, const std::vector<PemBlock>& blocks) {
    return onlyLabel("QELVA_AGENT_TLS_CLIENT_CA", path, blocks, "CERTIFICATE", "a certificate",
                     "the bundle holds CA certificates only (CRLs go in QELVA_AGENT_TLS_CRL)");
}

Result<> CheckCrlBlocks(std::string_view path, const std::vector<PemBlock>& blocks) {
    if (blocks.empty()) return Error{"QELVA_AGENT_TLS_CRL: " + std::string(path) + ": no PEM CRL"};
    return onlyLabel("QELVA_AGENT_TLS_CRL", path, blocks, "X509 CRL", "a CRL", "the file holds CRLs only");
}

}  // namespace qelva::http
