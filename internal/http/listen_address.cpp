#include "internal/http/listen_address.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "internal/http/net.h"
#include "internal/text/case.h"

namespace qelva::http {

namespace {

// Services every host is expected to know, for hosts whose service database
// is missing or thin.
constexpr std::array<std::pair<std::string_view, std::uint16_t>, 14> kWellKnownServices{{
    {"ftp", 21}, {"ftps", 990}, {"gopher", 70}, {"http", 80}, {"https", 443},
    {"imap2", 143}, {"imap3", 220}, {"imaps", 993}, {"pop3", 110}, {"pop3s", 995},
    {"smtp", 25}, {"submissions", 465}, {"ssh", 22}, {"telnet", 23},
}};

enum class Number { NotANumber, InRange, OutOfRange };

// An optional sign, then one or more decimal digits.
Number parseNumber(std::string_view text, std::uint16_t& port) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return Number::NotANumber;
    std::uint32_t value = 0;
    bool overflow = false;
    for (const char c : text) {
        if (c < '0' || c > '9') return Number::NotANumber;
        if (!overflow) {
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
            overflow = value > 65535;
        }
    }
    if (overflow || (negative && value != 0)) return Number::OutOfRange;
    port = static_cast<std::uint16_t>(value);
    return Number::InRange;
}

}  // namespace

Result<std::uint16_t> resolveListenPort(std::string_view address) {
    const auto colons = std::count(address.begin(), address.end(), ':');
    if (colons != 1 || address[0] != ':') {
        return Error{"listen tcp: address " + std::string(address) +
                     (colons == 0 ? ": missing port in address" : ": too many colons in address")};
    }
    const std::string text(address.substr(1));

    std::uint16_t port = 0;
    switch (parseNumber(text, port)) {
        case Number::InRange:
            return port;
        case Number::OutOfRange:
            return Error{"listen tcp: address " + text + ": invalid port"};
        case Number::NotANumber:
            break;
    }
    if (const auto known = net::lookupService(text)) return *known;

    const std::string lower = qelva::text::ToLower(text);
    for (const auto& [name, number] : kWellKnownServices) {
        if (name == lower) return number;
    }
    return Error{"listen tcp: lookup tcp/" + text + ": unknown port"};
}

std::string hostPortText(std::string_view hostText, bool v6, std::string_view portAddress) {
    std::string text;
    if (v6) text += '[';
    text += hostText;
    if (v6) text += ']';
    text += portAddress;
    return text;
}

}  // namespace qelva::http
