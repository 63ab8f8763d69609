#include "internal/http/allow_list.h"

#include <string>

namespace qelva::http {

namespace asio = boost::asio;

namespace {

std::string_view trimBlanks(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// A prefix length: decimal digits only, no sign, at most `max`.
bool parsePrefix(std::string_view text, unsigned max, unsigned& prefix) {
    if (text.empty() || text.size() > 3) return false;
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > max) return false;
    prefix = value;
    return true;
}

// The address as 16 bytes, IPv4 in the first four; a v4-mapped address is its
// IPv4 address.
bool toBytes(asio::ip::address address, std::array<unsigned char, 16>& bytes) {
    bytes = {};
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    if (address.is_v4()) {
        const auto v4 = address.to_v4().to_bytes();
        std::copy(v4.begin(), v4.end(), bytes.begin());
        return true;
    }
    bytes = address.to_v6().to_bytes();
    return false;
}

bool prefixMatches(const std::array<unsigned char, 16>& a, const std::array<unsigned char, 16>& b, unsigned prefix) {
    unsigned i = 0;
    for (; prefix >= 8; prefix -= 8, ++i) {
        if (a[i] != b[i]) return false;
    }
    if (prefix == 0) return true;
    const unsigned char mask = static_cast<unsigned char>(0xFF00u >> prefix);
    return (a[i] & mask) == (b[i] & mask);
}

}  // namespace

std::optional<asio::ip::address> parseAddressLiteral(std::string_view text, bool zone) {
    const std::size_t percent = text.find('%');
    const std::string_view bare = text.substr(0, percent);
    if (bare.empty() || (percent != std::string_view::npos && !zone)) return std::nullopt;
    const bool v6 = bare.find(':') != std::string_view::npos;
    // Each dotted part: 1 to 3 digits, no leading zero (read as octal by some).
    unsigned dots = 0, digits = 0;
    char first = 0;
    for (const char c : bare) {
        const bool decimal = c >= '0' && c <= '9';
        const bool hex = decimal || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (c == '.') {
            if (digits == 0) return std::nullopt;
            ++dots;
            digits = 0;
        } else if (v6 ? !(hex || c == ':') : !decimal) {
            return std::nullopt;
        } else if (c == ':') {
            digits = 0;
        } else {
            if (digits == 0) first = c;
            ++digits;
        }
        if (!v6 && (digits > 3 || (digits > 1 && first == '0'))) return std::nullopt;
    }
    if (!v6 && dots != 3) return std::nullopt;
    boost::system::error_code ec;
    const asio::ip::address address = asio::ip::make_address(std::string(text), ec);
    if (ec || address.is_v6() != v6) return std::nullopt;
    return address;
}

Result<AllowList> AllowList::Parse(std::string_view text) {
    AllowList list;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        const std::string_view raw = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
        const std::string_view entry = trimBlanks(raw);
        const auto bad = [&] {
            return Error{"QELVA_AGENT_ALLOW: \"" + std::string(entry) + "\" is not an address or a CIDR block"};
        };
        if (entry.empty()) {
            return Error{"QELVA_AGENT_ALLOW: empty entry in \"" + std::string(text) + "\""};
        }
        const std::size_t slash = entry.find('/');
        // Literals only: no names, and no zone (a zone says where to send,
        // not who is sending).
        const auto parsed = parseAddressLiteral(entry.substr(0, slash), false);
        if (!parsed) return bad();
        const asio::ip::address address = *parsed;
        Block block{};
        block.v4 = toBytes(address, block.bytes);
        // A v4-mapped entry is an IPv4 entry; its prefix counts IPv4 bits
        // when it is written as an IPv4 address only.
        const bool writtenAsV4 = address.is_v4();
        const unsigned max = writtenAsV4 ? 32 : 128;
        block.prefix = block.v4 ? 32 : 128;
        if (slash != std::string_view::npos) {
            unsigned prefix = 0;
            if (!parsePrefix(entry.substr(slash + 1), max, prefix)) return bad();
            if (block.v4 && !writtenAsV4) {
                // ::ffff:a.b.c.d/n: the first 96 bits are the mapping itself.
                if (prefix < 96) return bad();
                prefix -= 96;
            }
            block.prefix = prefix;
        }
        // Host bits set in a block are cleared, as routers read such a block.
        for (unsigned bit = block.prefix; bit < (block.v4 ? 32u : 128u); ++bit) {
            block.bytes[bit / 8] &= static_cast<unsigned char>(~(0x80u >> (bit % 8)));
        }
        list.blocks_.push_back(block);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return list;
}

bool AllowList::Allows(const asio::ip::address& peer) const {
    std::array<unsigned char, 16> bytes;
    const bool v4 = toBytes(peer, bytes);
    for (const Block& block : blocks_) {
        if (block.v4 == v4 && prefixMatches(block.bytes, bytes, block.prefix)) return true;
    }
    return false;
}

}  // namespace qelva::http
