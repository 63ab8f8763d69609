#include "internal/text/trim.h"

#include "internal/text/utf8.h"

namespace qelva::text {

bool IsSpace(char32_t cp) noexcept {
    if (cp < 0x80) {
        return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20;
    }
    switch (cp) {
        case 0x0085:
        case 0x00A0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

std::string_view Trim(std::string_view s) noexcept {
    std::size_t begin = 0;
    while (begin < s.size()) {
        const Utf8Char c = DecodeUtf8(s.substr(begin));
        if (c.Status != Utf8Status::Valid || !IsSpace(c.CodePoint)) {
            break;
        }
        begin += static_cast<std::size_t>(c.Length);
    }
    std::size_t end = s.size();
    while (end > begin) {
        const Utf8Char c = DecodeLastUtf8(s.substr(begin, end - begin));
        if (c.Status != Utf8Status::Valid || !IsSpace(c.CodePoint)) {
            break;
        }
        end -= static_cast<std::size_t>(c.Length);
    }
    return s.substr(begin, end - begin);
}

bool IsBlank(std::string_view s) noexcept {
    return Trim(s).empty();
}

}  // namespace qelva::text
