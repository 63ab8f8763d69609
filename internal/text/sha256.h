#pragma once

// SHA-256 (FIPS 180-4) of a byte string: what the script list is matched by.
// The agent's own, so that neither host needs a cryptographic library loaded
// for it; it is not used where secrecy matters, only to name bytes.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qelva::text {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest Sha256(std::string_view bytes);

// The 64 lower-case hexadecimal digits that sha256sum prints.
std::string HexDigest(const Sha256Digest& digest);

}  // namespace qelva::text
