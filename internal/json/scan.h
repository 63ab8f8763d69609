#pragma once

// Bulk scanning of string contents, shared by the writer and the reader. Both
// spend nearly all their time on long runs of bytes that need no attention, so
// those runs are found sixteen bytes at a time and copied whole.

#include <array>
#include <bit>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qelva::json::detail {

enum ByteClass : std::uint8_t {
    kQuoteOrBackslash = 1,
    kControl = 2,  // 0x00..0x1F
    kHigh = 4,     // 0x80..0xFF: the start or middle of a multi-byte sequence
    kHtml = 8,     // < > &, which the writer escapes
};

inline constexpr std::array<std::uint8_t, 256> kByteClass = [] {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 0x20; ++c) {
        t[static_cast<std::size_t>(c)] = kControl;
    }
    for (int c = 0x80; c < 0x100; ++c) {
        t[static_cast<std::size_t>(c)] = kHigh;
    }
    t['"'] = kQuoteOrBackslash;
    t['\\'] = kQuoteOrBackslash;
    t['<'] = kHtml;
    t['>'] = kHtml;
    t['&'] = kHtml;
    return t;
}();

// Returns the first byte in [p, end) whose class is in Stop, or end. Quote,
// backslash and control bytes always stop the scan.
template <std::uint8_t Stop>
inline const char* findSpecial(const char* p, const char* end) noexcept {
    static_assert((Stop & (kQuoteOrBackslash | kControl)) == (kQuoteOrBackslash | kControl));
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i lastControl = _mm_set1_epi8(0x1F);
    const __m128i less = _mm_set1_epi8('<');
    const __m128i greater = _mm_set1_epi8('>');
    const __m128i amp = _mm_set1_epi8('&');
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
        if constexpr ((Stop & kHigh) != 0) {
            // Signed compare: bytes 0x80..0xFF are negative, so one test
            // catches them together with the control bytes.
            hit = _mm_or_si128(hit, _mm_cmplt_epi8(v, space));
        } else {
            hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_min_epu8(v, lastControl), v));
        }
        if constexpr ((Stop & kHtml) != 0) {
            hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, less));
            hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, greater));
            hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, amp));
        }
        const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
        if (mask != 0) {
            return p + std::countr_zero(mask);
        }
        p += 16;
    }
#endif
    while (p < end && (kByteClass[static_cast<unsigned char>(*p)] & Stop) == 0) {
        ++p;
    }
    return p;
}

}  // namespace qelva::json::detail
