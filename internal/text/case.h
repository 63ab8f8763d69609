#pragma once

#include <string>
#include <string_view>

namespace qelva::text {

// Simple (one-to-one) Unicode lower-case mapping of one code point.
char32_t ToLower(char32_t cp) noexcept;

// Lower-cases each code point of s by the simple mapping. Bytes that are not
// valid UTF-8 are no code point and are kept as they are.
std::string ToLower(std::string_view s);

// Whether text equals name after simple Unicode case folding, with each
// character standing for the smallest code point of its folding orbit. name
// must be ASCII: then only ASCII letters of either case, U+212A KELVIN SIGN
// (for k) and U+017F LATIN SMALL LETTER LONG S (for s) can match its letters;
// no other non-ASCII character folds onto an ASCII one.
bool EqualFoldToAscii(std::string_view text, std::string_view name) noexcept;

}  // namespace qelva::text
