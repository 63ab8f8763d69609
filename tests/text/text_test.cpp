#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

#include "internal/text/case.h"
#include "internal/text/trim.h"
#include "internal/text/utf16.h"
#include "internal/text/utf8.h"

namespace qelva::text {
namespace {

std::string utf8(char32_t cp) {
    std::string s;
    AppendUtf8(s, cp);
    return s;
}

struct DecodeCase {
    std::string_view bytes;
    Utf8Status status;
    char32_t cp;
    int length;
};

void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << testing::PrintToString(std::string(c.bytes));
}

class DecodeUtf8Test : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeUtf8Test, ClassifiesSequence) {
    const DecodeCase& c = GetParam();
    const Utf8Char got = DecodeUtf8Prefix(c.bytes);
    EXPECT_EQ(got.Status, c.status);
    if (c.status == Utf8Status::Valid) {
        EXPECT_EQ(got.CodePoint, c.cp);
        EXPECT_EQ(got.Length, c.length);
    }
    const Utf8Status whole = DecodeUtf8(c.bytes).Status;
    EXPECT_EQ(whole, c.status == Utf8Status::Valid ? Utf8Status::Valid : Utf8Status::Invalid);
}

using enum Utf8Status;
INSTANTIATE_TEST_SUITE_P(
    Boundaries, DecodeUtf8Test,
    testing::Values(DecodeCase{"\x7F", Valid, 0x7F, 1},
                    DecodeCase{"\xC2\x80", Valid, 0x80, 2},
                    DecodeCase{"\xDF\xBF", Valid, 0x7FF, 2},
                    DecodeCase{"\xE0\xA0\x80", Valid, 0x800, 3},
                    DecodeCase{"\xED\x9F\xBF", Valid, 0xD7FF, 3},
                    DecodeCase{"\xEE\x80\x80", Valid, 0xE000, 3},
                    DecodeCase{"\xEF\xBF\xBF", Valid, 0xFFFF, 3},
                    DecodeCase{"\xF0\x90\x80\x80", Valid, 0x10000, 4},
                    DecodeCase{"\xF4\x8F\xBF\xBF", Valid, 0x10FFFF, 4},
                    DecodeCase{"\xC3\xA9tail", Valid, 0xE9, 2},
                    // Overlong forms.
                    DecodeCase{"\xC0\x80", Invalid, 0, 0}, DecodeCase{"\xC1\xBF", Invalid, 0, 0},
                    DecodeCase{"\xE0\x9F\xBF", Invalid, 0, 0},
                    DecodeCase{"\xF0\x8F\xBF\xBF", Invalid, 0, 0},
                    // Surrogates and beyond U+10FFFF.
                    DecodeCase{"\xED\xA0\x80", Invalid, 0, 0},
                    DecodeCase{"\xED\xBF\xBF", Invalid, 0, 0},
                    DecodeCase{"\xF4\x90\x80\x80", Invalid, 0, 0},
                    DecodeCase{"\xF5\x80\x80\x80", Invalid, 0, 0}, DecodeCase{"\xFF", Invalid, 0, 0},
                    // Stray continuation byte; lead byte followed by a non-continuation.
                    DecodeCase{"\x80", Invalid, 0, 0}, DecodeCase{"\xE2\x28\xA1", Invalid, 0, 0},
                    DecodeCase{"\xE2\x82", Truncated, 0, 0}, DecodeCase{"\xF0", Truncated, 0, 0},
                    DecodeCase{"\xF0\x9F\x98", Truncated, 0, 0},
                    // A prefix that can never become valid is not truncated.
                    DecodeCase{"\xE0\x80", Invalid, 0, 0}, DecodeCase{"\xF4\x90", Invalid, 0, 0}));

TEST(AppendUtf8Test, EncodesAndReplacesNonScalars) {
    const struct {
        char32_t cp;
        std::string_view want;
    } cases[] = {
        {0, std::string_view("\0", 1)},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
        {0xD800, kReplacementUtf8},
        {0xDFFF, kReplacementUtf8},
        {0x110000, kReplacementUtf8},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8(c.cp), c.want) << std::hex << static_cast<unsigned>(c.cp);
    }
}

TEST(ReplaceInvalidUtf8Test, OneReplacementPerOffendingByte) {
    const std::string r(kReplacementUtf8);
    const struct {
        std::string_view in;
        std::string want;
    } cases[] = {
        {"plain", "plain"},
        {"a\xFF" "b", "a" + r + "b"},
        {"\xE2\x82", r + r},
        {"\xE2\x82" "A", r + r + "A"},
        {"\xED\xA0\x80", r + r + r},
        {"\xC0\xAF", r + r},
        // The byte after a bad lead is examined afresh and may start a valid sequence.
        {"\xC3\xC3\xA9", r + "\xC3\xA9"},
        {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
        {"\xF0\x9F\x98", r + r + r},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReplaceInvalidUtf8(c.in), c.want) << testing::PrintToString(std::string(c.in));
        EXPECT_TRUE(IsValidUtf8(ReplaceInvalidUtf8(c.in)));
    }
}

struct TrimCase {
    std::string name;
    std::string in;
    std::string want;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const TrimCase& c, std::ostream* os) {
    *os << c.name;
}

class TrimTest : public testing::TestWithParam<TrimCase> {};

TEST_P(TrimTest, Trims) {
    EXPECT_EQ(Trim(GetParam().in), GetParam().want);
    EXPECT_EQ(IsBlank(GetParam().in), GetParam().want.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Rules, TrimTest,
    testing::Values(
        TrimCase{"Empty", "", ""},
        TrimCase{"AsciiBothSides", " \t\n\v\f\rbash \r\n", "bash"},
        TrimCase{"InteriorKept", "  a b\tc  ", "a b\tc"},
        TrimCase{"OnlySpace", " \t\r\n", ""},
        TrimCase{"UnicodeSpaces", utf8(0x3000) + utf8(0x85) + "x" + utf8(0x2029) + utf8(0xA0),
                 "x"},
        // Control bytes that some white-space definitions include.
        TrimCase{"FileSeparatorKept", "\x1C" "x\x1F", "\x1C" "x\x1F"},
        TrimCase{"ZeroWidthSpaceKept", utf8(0x200B) + "x" + utf8(0x200B),
                 utf8(0x200B) + "x" + utf8(0x200B)},
        TrimCase{"ByteOrderMarkKept", utf8(0xFEFF) + " x " + utf8(0xFEFF),
                 utf8(0xFEFF) + " x " + utf8(0xFEFF)},
        TrimCase{"MongolianVowelSeparatorKept", " " + utf8(0x180E), utf8(0x180E)},
        TrimCase{"InvalidByteStopsLeft", " \xFF x ", "\xFF x"},
        TrimCase{"InvalidByteStopsRight", " x\xC3 ", "x\xC3"},
        // A truncated U+2028 (E2 80) is not white space, nor is the space
        // before it reachable from the right.
        TrimCase{"TruncatedSpaceStopsRight", "x \xE2\x80", "x \xE2\x80"},
        // E2 80 A8 is U+2028 even after a byte that cannot start a sequence.
        TrimCase{"SpaceAfterBadLead", "x\xF0\xE2\x80\xA8", "x\xF0"},
        TrimCase{"OnlyInvalid", "\x80", "\x80"}),
    [](const auto& info) { return info.param.name; });

TEST(TrimTest, EveryWhiteSpaceCodePointIsTrimmed) {
    for (const char32_t cp : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000,
                              0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                              0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000}) {
        const std::string s = utf8(cp) + "x" + utf8(cp);
        EXPECT_EQ(Trim(s), "x") << std::hex << static_cast<unsigned>(cp);
    }
}

TEST(ToLowerTest, SimpleMapping) {
    const struct {
        std::string in;
        std::string want;
    } cases[] = {
        {"PowerShell", "powershell"},
        {"BASH-5_1", "bash-5_1"},
        {utf8(0x00C9), utf8(0x00E9)},
        // Alternating capital/small block: the small letter stays.
        {utf8(0x0100) + utf8(0x0101), utf8(0x0101) + utf8(0x0101)},
        // Simple mappings only: dotted capital I becomes plain i (the full
        // mapping would add U+0307), and no final-sigma rule.
        {utf8(0x0130), "i"},
        {utf8(0x03A3) + utf8(0x0391) + utf8(0x03A3), utf8(0x03C3) + utf8(0x03B1) + utf8(0x03C3)},
        {utf8(0x212A), "k"},
        {utf8(0x1E9E), utf8(0x00DF)},
        {utf8(0x10400), utf8(0x10428)},
        // Added in Unicode 14; catches a table generated from old data.
        {utf8(0x2C2F), utf8(0x2C5F)},
        {utf8(0x017F) + utf8(0x0131), utf8(0x017F) + utf8(0x0131)},
        {"\xFF" "A\xC3", "\xFF" "a\xC3"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ToLower(c.in), c.want) << testing::PrintToString(c.in);
    }
}

TEST(EqualFoldToAsciiTest, OnlyTheFoldingOrbitMatches) {
    const struct {
        std::string text;
        bool want;
    } cases[] = {
        {"timeout_seconds", true},
        {"TIMEOUT_SECONDS", true},
        {"Timeout_Seconds", true},
        {"timeout_" + utf8(0x017F) + "econd" + utf8(0x017F), true},
        {"timeout_seconds ", false},
        {"timeout_second", false},
        {"timeout-seconds", false},
        {"t" + utf8(0x0131) + "meout_seconds", false},
        {"t" + utf8(0x0130) + "meout_seconds", false},
        {"timeout_seconds\xFF", false},
        // Folding does not reach across the underscore and the letters.
        {"TIMEOUT" + std::string("\x7F") + "SECONDS", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EqualFoldToAscii(c.text, "timeout_seconds"), c.want)
            << testing::PrintToString(c.text);
    }
    EXPECT_TRUE(EqualFoldToAscii(utf8(0x212A) + "e" + utf8(0x212A), "kEK"));
    EXPECT_FALSE(EqualFoldToAscii(utf8(0x212A), "s"));
}

}  // namespace
}  // namespace qelva::text

namespace qelva::text {
namespace {

TEST(Utf16Test, ValidTextRoundTrips) {
    // ASCII, two- and three-byte forms, the last BMP scalar, a supplementary
    // character (a surrogate pair) and the highest scalar.
    const std::string utf8 = "a\xC3\xA9\xE2\x82\xAC\xEF\xBF\xBD\xEF\xBF\xBF\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF";
    const std::u16string utf16 = u"a\u00E9\u20AC\uFFFD\uFFFF\U0001F600\U0010FFFF";
    EXPECT_EQ(ToUtf16(utf8), utf16);
    EXPECT_EQ(FromUtf16(utf16), utf8);
    EXPECT_EQ(ToUtf16(std::string("\0x", 2)), std::u16string(u"\0x", 2));
}

TEST(Utf16Test, WhatHasNoCounterpartBecomesReplacement) {
    // A stray continuation byte, a truncated sequence, an encoded surrogate.
    EXPECT_EQ(ToUtf16("a\x80" "b\xE2\x82" "c\xED\xA0\x80"), u"a\uFFFDb\uFFFD\uFFFDc\uFFFD\uFFFD\uFFFD");
    // Lone surrogates of either half, and a pair in the wrong order.
    const char16_t lone[] = {u'a', 0xD800, u'b', 0xDC00, 0xDC00, 0xD800};
    EXPECT_EQ(FromUtf16(std::u16string_view(lone, 6)), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace qelva::text
