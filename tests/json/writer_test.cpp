#include "internal/json/writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <ostream>
#include <string>

namespace qelva::json {
namespace {

std::string asJSON(std::string_view s) {
    std::string out;
    appendString(out, s);
    return out;
}

struct EscapeCase {
    std::string name;
    std::string in;
    std::string want;  // without the surrounding quotes
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const EscapeCase& c, std::ostream* os) {
    *os << c.name;
}

class AppendStringTest : public testing::TestWithParam<EscapeCase> {};

TEST_P(AppendStringTest, Escapes) {
    EXPECT_EQ(asJSON(GetParam().in), "\"" + GetParam().want + "\"");
}

const std::string kFFFD = "\\ufffd";

INSTANTIATE_TEST_SUITE_P(
    Table, AppendStringTest,
    testing::Values(
        EscapeCase{"Empty", "", ""},
        EscapeCase{"Plain", "echo 'hi' /tmp", "echo 'hi' /tmp"},
        EscapeCase{"QuoteAndBackslash", "a\"b\\c", "a\\\"b\\\\c"},
        EscapeCase{"ShortEscapes", "\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
        EscapeCase{"OtherControls", std::string("\0\x01\x0b\x1b\x1f", 5),
                   "\\u0000\\u0001\\u000b\\u001b\\u001f"},
        EscapeCase{"Html", "<a>&", "\\u003ca\\u003e\\u0026"},
        EscapeCase{"DelUnchanged", "\x7f", "\x7f"},
        EscapeCase{"MultiByteUnchanged", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
                   "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        EscapeCase{"ValidReplacementCharUnchanged", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
        EscapeCase{"LineAndParagraphSeparators", "\xE2\x80\xA8|\xE2\x80\xA9",
                   "\\u2028|\\u2029"},
        EscapeCase{"NeighboursOfSeparators", "\xE2\x80\xA7\xE2\x80\xAA",
                   "\xE2\x80\xA7\xE2\x80\xAA"},
        EscapeCase{"StrayContinuation", "a\x80z", "a" + kFFFD + "z"},
        EscapeCase{"TruncatedAtEnd", "a\xE2\x82", "a" + kFFFD + kFFFD},
        EscapeCase{"TruncatedBeforeAscii", "\xF0\x9F\x98x", kFFFD + kFFFD + kFFFD + "x"},
        EscapeCase{"BadLeadThenValid", "\xC3\xC3\xA9", kFFFD + "\xC3\xA9"},
        EscapeCase{"Overlong", "\xC0\xAF\xE0\x80\xAF", kFFFD + kFFFD + kFFFD + kFFFD + kFFFD},
        EscapeCase{"EncodedSurrogate", "\xED\xA0\x80", kFFFD + kFFFD + kFFFD},
        EscapeCase{"AboveMax", "\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},
        EscapeCase{"BytesF5ToFF", "\xF5\xF8\xFE\xFF", kFFFD + kFFFD + kFFFD + kFFFD}),
    [](const auto& info) { return info.param.name; });

// The scanner looks at sixteen bytes at a time; a special byte must be found at
// every offset within and across those blocks.
TEST(AppendStringTest, SpecialBytesAtEveryOffset) {
    const struct {
        std::string in;
        std::string want;
    } specials[] = {
        {"\"", "\\\""},         {"\\", "\\\\"},         {"\n", "\\n"},
        {"\x01", "\\u0001"},    {"&", "\\u0026"},       {">", "\\u003e"},
        {"\xFF", "\\ufffd"},    {"\xC3\xA9", "\xC3\xA9"}, {"\xE2\x80\xA9", "\\u2029"},
        {"\xE2\x82", "\\ufffd\\ufffd"},
    };
    for (const auto& sp : specials) {
        for (std::size_t before = 0; before < 40; ++before) {
            for (const std::size_t after : {0, 1, 15, 16, 17}) {
                const std::string prefix(before, 'a');
                const std::string suffix(after, 'z');
                EXPECT_EQ(asJSON(prefix + sp.in + suffix), "\"" + prefix + sp.want + suffix + "\"")
                    << testing::PrintToString(sp.in) << " after " << before << " bytes";
            }
        }
    }
}

TEST(AppendIntTest, PlainDecimal) {
    const struct {
        std::int64_t v;
        std::string_view want;
    } cases[] = {
        {0, "0"},
        {-1, "-1"},
        {1000000, "1000000"},
        {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
    };
    for (const auto& c : cases) {
        std::string out = "x";
        appendInt(out, c.v);
        EXPECT_EQ(out, "x" + std::string(c.want));
    }
}

TEST(AppendJSONTest, MapKeysInAscendingByteOrder) {
    const std::map<std::string, std::string> m = {
        {"error", "bad <input>"}, {"Zeta", ""}, {"\xC3\xA9", "e"}, {"a\"b", "\n"}, {"_", "u"}};
    std::string out = "prefix:";
    appendJSON(out, m);
    EXPECT_EQ(out,
              "prefix:{\"Zeta\":\"\",\"_\":\"u\",\"a\\\"b\":\"\\n\",\"error\":\"bad "
              "\\u003cinput\\u003e\",\"\xC3\xA9\":\"e\"}");
}

TEST(AppendJSONTest, EmptyMapAndOneKey) {
    std::string out;
    appendJSON(out, {});
    EXPECT_EQ(out, "{}");
    out.clear();
    appendJSON(out, {{"status", "ok"}});
    EXPECT_EQ(out, "{\"status\":\"ok\"}");
}

}  // namespace
}  // namespace qelva::json
