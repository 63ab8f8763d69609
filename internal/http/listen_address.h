#pragma once

#include <cstdint>
#include <string_view>
#include <variant>

#include "internal/text/error.h"

namespace qelva::http {

// The port of a listen address of the form ":" + port text. The text is a
// decimal number 0..65535 with an optional sign, or a TCP service name: first
// the host's service database, then a small built-in table by lower-cased name.
// Failures carry the complete "listen tcp: ..." text.
std::variant<std::uint16_t, Error> resolveListenPort(std::string_view address);

}  // namespace qelva::http
