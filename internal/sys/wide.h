#pragma once

// UTF-8 to and from the wide strings of the Windows interfaces; for the
// *_windows.cpp files only (wchar_t is 16 bits there).

#include <string>
#include <string_view>

#include "internal/text/utf16.h"

namespace qelva::sys {

static_assert(sizeof(wchar_t) == 2, "Windows builds only");

inline std::wstring Wide(std::string_view utf8) {
    const std::u16string units = text::ToUtf16(utf8);
    return std::wstring(units.begin(), units.end());
}

inline std::string Narrow(std::wstring_view wide) {
    return text::FromUtf16(std::u16string(wide.begin(), wide.end()));
}

}  // namespace qelva::sys
