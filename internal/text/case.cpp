#include "internal/text/case.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "internal/text/utf8.h"

namespace qelva::text {

namespace {

struct LowerRange {
    char32_t first;
    char32_t last;
    std::int32_t delta;
    std::uint32_t stride;
};

constexpr LowerRange kLowerRanges[] = {
#include "internal/text/lower_table.inc"
};

constexpr char32_t asciiUpper(char32_t c) {
    return (c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c;
}

}  // namespace

char32_t ToLower(char32_t cp) noexcept {
    if (cp < 0x80) {
        return (cp >= 'A' && cp <= 'Z') ? cp + ('a' - 'A') : cp;
    }
    const auto* it = std::upper_bound(std::begin(kLowerRanges), std::end(kLowerRanges), cp,
                                      [](char32_t c, const LowerRange& r) { return c < r.first; });
    if (it == std::begin(kLowerRanges)) {
        return cp;
    }
    const LowerRange& r = *std::prev(it);
    if (cp > r.last || (cp - r.first) % r.stride != 0) {
        return cp;
    }
    return static_cast<char32_t>(static_cast<std::int64_t>(cp) + r.delta);
}

std::string ToLower(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            out.push_back(static_cast<char>(ToLower(char32_t{b})));
            ++i;
            continue;
        }
        const Utf8Char c = DecodeUtf8(s.substr(i));
        if (c.Status != Utf8Status::Valid) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        AppendUtf8(out, ToLower(c.CodePoint));
        i += static_cast<std::size_t>(c.Length);
    }
    return out;
}

bool EqualFoldToAscii(std::string_view text, std::string_view name) noexcept {
    std::size_t i = 0;
    for (const char n : name) {
        if (i >= text.size()) {
            return false;
        }
        const Utf8Char c = DecodeUtf8(text.substr(i));
        if (c.Status != Utf8Status::Valid) {
            return false;
        }
        i += static_cast<std::size_t>(c.Length);
        char32_t folded = c.CodePoint;
        if (folded == 0x212A) {
            folded = 'K';
        } else if (folded == 0x017F) {
            folded = 'S';
        }
        if (asciiUpper(folded) != asciiUpper(static_cast<unsigned char>(n))) {
            return false;
        }
    }
    return i == text.size();
}

}  // namespace qelva::text
