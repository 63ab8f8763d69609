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

std::variant<AllowList, Error> AllowList::Parse(std::string_view text) {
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
        boost::system::error_code ec;
        // Literals only: no names, and no zone (a zone says where to send,
        // not who is sending). Windows' address parser also takes "[::1]"
        // (and a port after it), so anything but digits, dots and colons is
        // refused before it is asked.
        const std::string literal(entry.substr(0, slash));
        if (literal.find_first_not_of("0123456789abcdefABCDEF.:") != std::string::npos) return bad();
        const asio::ip::address address = asio::ip::make_address(literal, ec);
        if (ec) return bad();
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
