#include "cmd/agent/access.h"

#include "internal/http/listen_address.h"
#include "internal/http/tls/tls.h"
#include "internal/sys/env.h"

namespace qelva::agent {

std::variant<http::Access, Error> ReadAccess() {
    http::Access access;

    if (const std::string host = sys::Getenv("QELVA_AGENT_ADDRESS"); !host.empty()) {
        // A literal only: a name could resolve to several addresses, or to
        // another one tomorrow.
        const auto address = http::parseAddressLiteral(host, true);
        if (!address) return Error{"QELVA_AGENT_ADDRESS: \"" + host + "\" is not an IPv4 or IPv6 address"};
        access.host = http::Access::Host{*address, host};
    }

    if (const std::string allow = sys::Getenv("QELVA_AGENT_ALLOW"); !allow.empty()) {
        auto list = http::AllowList::Parse(allow);
        if (!list) return list.error();
        access.allow = std::move(list).value();
    }

    const http::tls::Settings tls{
        .certificateFile = sys::Getenv("QELVA_AGENT_TLS_CERT"),
        .keyFile = sys::Getenv("QELVA_AGENT_TLS_KEY"),
        .clientCaFile = sys::Getenv("QELVA_AGENT_TLS_CLIENT_CA"),
        .thumbprint = sys::Getenv("QELVA_AGENT_TLS_THUMBPRINT"),
    };
    if (tls.any()) {
        auto credentials = http::tls::loadCredentials(tls);
        if (!credentials) return credentials.error();
        access.tls = std::move(credentials).value();
    }
    return access;
}

std::string ListenAddressText(const http::Access& access, const std::string& portAddress) {
    if (!access.host) return portAddress;
    return http::hostPortText(access.host->text, access.host->address.is_v6(), portAddress);
}

}  // namespace qelva::agent
