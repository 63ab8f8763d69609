#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// UTF-8 by RFC 3629: no overlong forms, no surrogates (U+D800..U+DFFF), nothing
// above U+10FFFF, so the lead bytes C0, C1 and F5..FF never start a sequence.
// The JSON writer, the JSON reader and trimming all decide validity here, so
// that a byte one of them replaces is never one another lets through.

namespace qelva::text {

inline constexpr char32_t kReplacementChar = 0xFFFD;
inline constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

enum class Utf8Status : std::uint8_t {
    Valid,
    // No valid sequence starts at the first byte.
    Invalid,
    // The bytes given are a proper prefix of a valid sequence; more input may
    // complete it.
    Truncated,
};

struct Utf8Char {
    char32_t CodePoint = 0;
    // Bytes the sequence takes; meaningful only when Status is Valid.
    int Length = 0;
    Utf8Status Status = Utf8Status::Invalid;
};

// Decodes the sequence at the start of s, telling a sequence cut short by the
// end of s apart from one that can never be valid. s must not be empty.
constexpr Utf8Char DecodeUtf8Prefix(std::string_view s) noexcept {
    const auto lead = static_cast<unsigned char>(s[0]);
    if (lead < 0x80) {
        return {lead, 1, Utf8Status::Valid};
    }
    int extra = 0;
    char32_t cp = 0;
    // The second byte's range is where overlongs, surrogates and values past
    // U+10FFFF are ruled out; later bytes are plain continuation bytes.
    unsigned lo = 0x80;
    unsigned hi = 0xBF;
    if (lead < 0xC2) {
        return {};
    } else if (lead < 0xE0) {
        extra = 1;
        cp = lead & 0x1F;
    } else if (lead < 0xF0) {
        extra = 2;
        cp = lead & 0x0F;
        if (lead == 0xE0) {
            lo = 0xA0;
        } else if (lead == 0xED) {
            hi = 0x9F;
        }
    } else if (lead < 0xF5) {
        extra = 3;
        cp = lead & 0x07;
        if (lead == 0xF0) {
            lo = 0x90;
        } else if (lead == 0xF4) {
            hi = 0x8F;
        }
    } else {
        return {};
    }
    for (int i = 1; i <= extra; ++i) {
        if (static_cast<std::size_t>(i) >= s.size()) {
            return {0, 0, Utf8Status::Truncated};
        }
        const auto c = static_cast<unsigned char>(s[static_cast<std::size_t>(i)]);
        if (c < lo || c > hi) {
            return {};
        }
        lo = 0x80;
        hi = 0xBF;
        cp = (cp << 6) | (c & 0x3F);
    }
    return {cp, extra + 1, Utf8Status::Valid};
}

// As DecodeUtf8Prefix, for text that is complete: a sequence cut short by the
// end of s is Invalid.
constexpr Utf8Char DecodeUtf8(std::string_view s) noexcept {
    Utf8Char c = DecodeUtf8Prefix(s);
    if (c.Status == Utf8Status::Truncated) {
        c.Status = Utf8Status::Invalid;
    }
    return c;
}

// Decodes the character that ends s, as a left-to-right decoding of s would
// find it. Invalid when the last byte belongs to no valid sequence. s must not
// be empty.
Utf8Char DecodeLastUtf8(std::string_view s) noexcept;

// Appends cp encoded as UTF-8. Surrogates and values above U+10FFFF are
// appended as U+FFFD, so the output stays valid UTF-8.
void AppendUtf8(std::string& out, char32_t cp);

// Returns s with U+FFFD in place of every byte at which no valid sequence
// starts; the byte after a replaced one is examined afresh.
std::string ReplaceInvalidUtf8(std::string_view s);

bool IsValidUtf8(std::string_view s) noexcept;

}  // namespace qelva::text
