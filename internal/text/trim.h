#pragma once

#include <string_view>

namespace qelva::text {

// The white space that trimming removes. It is a fixed set rather than a
// locale's or a Unicode property's, so that what counts as blank never changes
// with the host: U+200B and U+FEFF are deliberately not in it.
bool IsSpace(char32_t cp) noexcept;

// Drops leading and trailing white space. A byte that is not valid UTF-8 stops
// the trimming from its side. The result views s; nothing is copied.
std::string_view Trim(std::string_view s) noexcept;

// True when trimming leaves nothing.
bool IsBlank(std::string_view s) noexcept;

}  // namespace qelva::text
