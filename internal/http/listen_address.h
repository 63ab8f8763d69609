#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/error/error.h"

namespace qelva::http {

// The port of a listen address of the form ":" + port text. The text is a
// decimal number 0..65535 with an optional sign, or a TCP service name: first
// the host's service database, then a small built-in table by lower-cased name.
// Failures carry the complete "listen tcp: ..." text.
Result<std::uint16_t> resolveListenPort(std::string_view address);

// The listen address as log lines show it: ":" + port text alone for every
// interface, or the host as the operator wrote it in front, an IPv6 one in
// brackets ("127.0.0.1:9000", "[::1]:9000").
std::string hostPortText(std::string_view hostText, bool v6, std::string_view portAddress);

}  // namespace qelva::http
