#pragma once

// The sources allowed to connect: addresses and CIDR blocks, IPv4 and IPv6.

#include <boost/asio/ip/address.hpp>

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/error/error.h"

namespace qelva::http {

// An IPv4 address in dotted-decimal form or an IPv6 address in text form, and
// nothing else: no names, brackets, ports or shortened IPv4 forms, which some
// hosts' parsers accept. A zone ("fe80::1%2") only when `zone` allows it.
std::optional<boost::asio::ip::address> parseAddressLiteral(std::string_view text, bool zone);

class AllowList {
public:
    // A comma-separated list of entries, each an address ("10.1.2.3",
    // "fd00::7") or a block ("10.0.0.0/8", "fd00::/64"); blanks around an
    // entry are ignored. The error names the first entry that is neither, or
    // says the list is empty.
    static Result<AllowList> Parse(std::string_view text);

    // Whether `peer` is in one of the entries. A peer of the dual-stack socket
    // that came over IPv4 (an IPv4-mapped IPv6 address) is that IPv4 address.
    bool Allows(const boost::asio::ip::address& peer) const;

private:
    struct Block {
        bool v4;
        std::array<unsigned char, 16> bytes;  // the network, host bits cleared
        unsigned prefix;                       // bits that must match
    };
    std::vector<Block> blocks_;
};

}  // namespace qelva::http
