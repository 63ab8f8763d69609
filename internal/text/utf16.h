#pragma once

#include <string>
#include <string_view>

// Conversions for host interfaces that speak UTF-16. Valid text round-trips
// exactly. A byte at which no valid UTF-8 sequence starts, and a UTF-16
// surrogate without its partner, become U+FFFD: neither has a counterpart in
// the other form.

namespace qelva::text {

std::u16string ToUtf16(std::string_view utf8);

std::string FromUtf16(std::u16string_view utf16);

}  // namespace qelva::text
