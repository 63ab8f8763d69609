#include "internal/text/utf16.h"

#include "internal/text/utf8.h"

namespace qelva::text {

std::u16string ToUtf16(std::string_view utf8) {
    std::u16string out;
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        if (lead < 0x80) {
            out.push_back(lead);
            ++i;
            continue;
        }
        const Utf8Char c = DecodeUtf8(utf8.substr(i));
        if (c.Status != Utf8Status::Valid) {
            out.push_back(static_cast<char16_t>(kReplacementChar));
            ++i;
            continue;
        }
        if (c.CodePoint < 0x10000) {
            out.push_back(static_cast<char16_t>(c.CodePoint));
        } else {
            const char32_t v = c.CodePoint - 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
        }
        i += static_cast<std::size_t>(c.Length);
    }
    return out;
}

std::string FromUtf16(std::u16string_view utf16) {
    std::string out;
    out.reserve(utf16.size());
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        const char32_t unit = utf16[i];
        if (unit < 0x80) {
            out.push_back(static_cast<char>(unit));
        } else if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
                   utf16[i + 1] < 0xE000) {
            AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (utf16[i + 1] - 0xDC00));
            ++i;
        } else {
            // AppendUtf8 writes a lone surrogate as U+FFFD.
            AppendUtf8(out, unit);
        }
    }
    return out;
}

}  // namespace qelva::text
