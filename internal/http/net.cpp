// The socket helpers that read the same on every host.

#include "internal/http/net.h"
#include "internal/sys/error_text.h"

namespace qelva::http::net {

using boost::system::error_code;

std::string systemMessage(const error_code& ec) {
    if (ec.category() == boost::system::system_category()) return sys::ErrorText(ec.value());
    return ec.message();
}

std::string endpointText(const tcp::endpoint& endpoint) {
    // Built by appending: g++ 12 at -O3 warns falsely (-Wrestrict) on a chain
    // of string concatenations here.
    // A client of the dual-stack socket that came over IPv4 is written as
    // the IPv4 address it is.
    auto address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    }
    std::string text;
    if (address.is_v6()) text += '[';
    text += address.to_string();
    if (address.is_v6()) text += ']';
    text += ':';
    text += std::to_string(endpoint.port());
    return text;
}

}  // namespace qelva::http::net
