#include "internal/text/utf8.h"

namespace qelva::text {

namespace {

constexpr bool isContinuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

}  // namespace

Utf8Char DecodeLastUtf8(std::string_view s) noexcept {
    const std::size_t n = s.size();
    std::size_t start = n - 1;
    // A lead byte is never a continuation byte, so the last sequence starts at
    // the last non-continuation byte among the final four; if that byte's
    // sequence stops short of the end, the trailing bytes belong to none.
    while (start > 0 && n - start < 4 && isContinuation(static_cast<unsigned char>(s[start]))) {
        --start;
    }
    const Utf8Char c = DecodeUtf8(s.substr(start));
    if (c.Status == Utf8Status::Valid && start + static_cast<std::size_t>(c.Length) == n) {
        return c;
    }
    return {};
}

void AppendUtf8(std::string& out, char32_t cp) {
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
        cp = kReplacementChar;
    }
    char buf[4];
    std::size_t n = 0;
    if (cp < 0x80) {
        buf[n++] = static_cast<char>(cp);
    } else if (cp < 0x800) {
        buf[n++] = static_cast<char>(0xC0 | (cp >> 6));
        buf[n++] = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        buf[n++] = static_cast<char>(0xE0 | (cp >> 12));
        buf[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        buf[n++] = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        buf[n++] = static_cast<char>(0xF0 | (cp >> 18));
        buf[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        buf[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        buf[n++] = static_cast<char>(0x80 | (cp & 0x3F));
    }
    out.append(buf, n);
}

namespace {

// The position of the first byte at or after `from` where no valid sequence
// starts, or the text's size.
std::size_t firstInvalid(std::string_view s, std::size_t from) noexcept {
    std::size_t i = from;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const Utf8Char c = DecodeUtf8(s.substr(i));
        if (c.Status != Utf8Status::Valid) break;
        i += static_cast<std::size_t>(c.Length);
    }
    return i;
}

}  // namespace

std::string ReplaceInvalidUtf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t run = 0;
    for (std::size_t bad = firstInvalid(s, 0); bad < s.size(); bad = firstInvalid(s, run)) {
        out.append(s.substr(run, bad - run));
        out.append(kReplacementUtf8);
        run = bad + 1;
    }
    out.append(s.substr(run));
    return out;
}

bool IsValidUtf8(std::string_view s) noexcept { return firstInvalid(s, 0) == s.size(); }

}  // namespace qelva::text
