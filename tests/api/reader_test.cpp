#include "internal/api/reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "internal/text/utf8.h"

namespace qelva::api {

void PrintTo(const RunRequest& r, std::ostream* os) {
    *os << "{CheckID=" << testing::PrintToString(r.CheckID)
        << " Shell=" << testing::PrintToString(r.Shell)
        << " Script=" << testing::PrintToString(r.Script) << " TimeoutSeconds=" << r.TimeoutSeconds
        << "}";
}

namespace {

using Progress = RunRequestReader::Progress;

// Reads body fed as the pieces between the given cut offsets (ascending).
std::optional<RunRequest> read(std::string_view body, const std::vector<std::size_t>& cuts) {
    RunRequest r;
    RunRequestReader reader(r);
    std::size_t from = 0;
    Progress p = Progress::NeedMore;
    for (std::size_t i = 0; i <= cuts.size() && p == Progress::NeedMore; ++i) {
        const std::size_t to = i < cuts.size() ? cuts[i] : body.size();
        p = reader.feed(body.substr(from, to - from));
        from = to;
    }
    if (p == Progress::NeedMore) {
        p = reader.finish();
    }
    if (p != Progress::Done) {
        return std::nullopt;
    }
    return r;
}

const std::string kFFFD(text::kReplacementUtf8);

RunRequest id(std::string v) {
    return {std::move(v), "", "", 0};
}
RunRequest shell(std::string v) {
    return {"", std::move(v), "", 0};
}
RunRequest script(std::string v) {
    return {"", "", std::move(v), 0};
}
RunRequest timeout(std::int64_t v) {
    return {"", "", "", v};
}

struct ReadCase {
    std::string name;
    std::string body;
    std::optional<RunRequest> want;  // nullopt: a decoding failure
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name;
}

const std::optional<RunRequest> kFails = std::nullopt;

class ReadTest : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadTest, WholeBytewiseAndInTwoPieces) {
    const std::string& body = GetParam().body;
    EXPECT_EQ(read(body, {}), GetParam().want) << "whole";
    std::vector<std::size_t> everyByte;
    for (std::size_t i = 1; i < body.size(); ++i) {
        everyByte.push_back(i);
    }
    EXPECT_EQ(read(body, everyByte), GetParam().want) << "byte by byte";
    for (std::size_t cut = 0; cut <= body.size(); ++cut) {
        EXPECT_EQ(read(body, {cut}), GetParam().want) << "cut at " << cut;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Syntax, ReadTest,
    testing::Values(
        ReadCase{"EmptyObject", "{}", RunRequest{}},
        ReadCase{"AllFields",
                 R"({"check_id":"c1","shell":"bash","script":"echo hi","timeout_seconds":30})",
                 RunRequest{"c1", "bash", "echo hi", 30}},
        ReadCase{"WhiteSpaceBetweenTokens", " \t\r\n{ \"shell\" :\n\"bash\" , \"timeout_seconds\"\t:5 }",
                 RunRequest{"", "bash", "", 5}},
        ReadCase{"ByteOrderMark", "\xEF\xBB\xBF{}", kFails},
        ReadCase{"FormFeedIsNotWhiteSpace", "\f{}", kFails},
        ReadCase{"NoBreakSpaceIsNotWhiteSpace", "{\xC2\xA0}", kFails},
        ReadCase{"Empty", "", kFails},
        ReadCase{"WhiteSpaceOnly", " \r\n\t", kFails},
        ReadCase{"CutInObject", R"({"check_id":"a")", kFails},
        ReadCase{"CutAfterComma", R"({"check_id":"a",)", kFails},
        ReadCase{"CutInString", R"({"check_id":"a)", kFails},
        ReadCase{"CutInEscape", R"({"check_id":"\u00)", kFails},
        ReadCase{"CutInNumber", R"({"timeout_seconds":5)", kFails},
        ReadCase{"CutInSkippedValue", R"({"x":[{"y":)", kFails},
        ReadCase{"MissingColon", R"({"check_id" "a"})", kFails},
        ReadCase{"TrailingComma", R"({"check_id":"a",})", kFails},
        ReadCase{"TrailingCommaInArray", R"({"x":[1,]})", kFails},
        ReadCase{"SingleQuotes", "{'check_id':'a'}", kFails},
        ReadCase{"BareWordValue", R"({"x":undefined})", kFails},
        ReadCase{"MisspeltLiteral", R"({"x":tru})", kFails},
        ReadCase{"LiteralRunsOn", R"({"x":nullx})", kFails},
        ReadCase{"MismatchedBracket", R"({"x":[1}})", kFails},
        ReadCase{"RawControlInString", "{\"x\":\"a\x01\"}", kFails},
        ReadCase{"RawTabInString", "{\"script\":\"a\tb\"}", kFails},
        ReadCase{"UnknownEscape", R"({"x":"\q"})", kFails},
        ReadCase{"CapitalUEscape", R"({"x":"\U0041"})", kFails},
        ReadCase{"ShortUnicodeEscape", R"({"x":"\u12G4"})", kFails}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    TopLevel, ReadTest,
    testing::Values(ReadCase{"Array", "[]", kFails}, ReadCase{"String", R"("x")", kFails},
                    ReadCase{"Number", "5", kFails}, ReadCase{"Negative", "-1", kFails},
                    ReadCase{"True", "true", kFails}, ReadCase{"False", "false", kFails},
                    ReadCase{"Null", "null", RunRequest{}},
                    ReadCase{"NullInWhiteSpace", " null\n", RunRequest{}},
                    // Only the byte after the literal is looked at.
                    ReadCase{"NullThenAnything", "null {", RunRequest{}},
                    ReadCase{"NullRunsOn", "nullx", kFails},
                    ReadCase{"NullThenBrace", "null{}", kFails},
                    ReadCase{"CutNull", "nul", kFails},
                    ReadCase{"CapitalNull", "Null", kFails},
                    ReadCase{"SecondObjectIgnored", R"({"check_id":"a"}{"check_id":"b"})",
                             id("a")},
                    ReadCase{"TrailingBytesIgnored", "{\"check_id\":\"a\"}]\xFF\"", id("a")}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Keys, ReadTest,
    testing::Values(
        ReadCase{"Capitals",
                 R"({"CHECK_ID":"a","Shell":"b","SCRIPT":"c","Timeout_Seconds":7})",
                 RunRequest{"a", "b", "c", 7}},
        ReadCase{"KelvinSignRaw", "{\"chec\xE2\x84\xAA_id\":\"a\"}", id("a")},
        ReadCase{"KelvinSignEscaped", R"({"chec\u212a_id":"a"})", id("a")},
        ReadCase{"LongS", R"({"\u017Fhell":"b"})", shell("b")},
        ReadCase{"EscapedAscii", R"({"\u0073cript":"c"})", script("c")},
        ReadCase{"DotlessINoMatch", R"({"check_\u0131d":"a"})", RunRequest{}},
        ReadCase{"DottedCapitalINoMatch", "{\"scr\xC4\xB0pt\":\"c\"}", RunRequest{}},
        ReadCase{"TrailingSpaceNoMatch", R"({"check_id ":"a"})", RunRequest{}},
        ReadCase{"InvalidByteNoMatch", "{\"shell\xFF\":\"b\"}", RunRequest{}},
        ReadCase{"FoldedKeyStillTyped", R"({"CHECK_ID":5})", kFails},
        ReadCase{"LastOfExactAndFoldedWins", R"({"Check_Id":"a","check_id":"b","CHECK_ID":"c"})",
                 id("c")}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Values, ReadTest,
    testing::Values(
        ReadCase{"UnknownKeysSkipped",
                 R"({"x":{"y":[1,-2.5e-3,{"z":null},true,false,"\u00e9\n"]},"check_id":"a","w":[]})",
                 id("a")},
        ReadCase{"UnknownKeyBadEscape", R"({"x":"\q","check_id":"a"})", kFails},
        ReadCase{"UnknownKeyLeadingZero", R"({"x":01})", kFails},
        ReadCase{"UnknownKeyBadNumbers1", R"({"x":1.})", kFails},
        ReadCase{"UnknownKeyBadNumbers2", R"({"x":.5})", kFails},
        ReadCase{"UnknownKeyBadNumbers3", R"({"x":1e+})", kFails},
        ReadCase{"UnknownKeyBadNumbers4", R"({"x":+1})", kFails},
        ReadCase{"UnknownKeyBadNumbers5", R"({"x":-})", kFails},
        ReadCase{"UnknownKeyAnyNumber", R"({"x":-0.0E+10,"y":1e999,"z":123456789012345678901234})",
                 RunRequest{}},
        ReadCase{"UnknownKeyInvalidUtf8", "{\"x\":\"\xFF\xC0\"}", RunRequest{}},
        ReadCase{"LastWins", R"({"script":"a","script":"b"})", script("b")},
        ReadCase{"NullKeepsEarlierText", R"({"script":"a","script":null})", script("a")},
        ReadCase{"NullKeepsEarlierNumber", R"({"timeout_seconds":5,"timeout_seconds":null})",
                 timeout(5)},
        ReadCase{"NullLeavesEmpty", R"({"check_id":null,"timeout_seconds":null})", RunRequest{}},
        ReadCase{"TextAsNumber", R"({"check_id":5})", kFails},
        ReadCase{"TextAsBool", R"({"shell":true})", kFails},
        ReadCase{"TextAsObject", R"({"script":{}})", kFails},
        ReadCase{"TextAsArray", R"({"script":["echo"]})", kFails},
        ReadCase{"NumberAsString", R"({"timeout_seconds":"5"})", kFails},
        ReadCase{"NumberAsBool", R"({"timeout_seconds":false})", kFails},
        ReadCase{"NumberAsObject", R"({"timeout_seconds":{}})", kFails}),
    [](const auto& info) { return info.param.name; });

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

INSTANTIATE_TEST_SUITE_P(
    Timeout, ReadTest,
    testing::Values(ReadCase{"Plain", R"({"timeout_seconds":5 })", timeout(5)},
                    ReadCase{"NegativeZero", R"({"timeout_seconds":-0})", timeout(0)},
                    ReadCase{"Negative", R"({"timeout_seconds":-12})", timeout(-12)},
                    ReadCase{"Max", R"({"timeout_seconds":9223372036854775807})", timeout(kMax)},
                    ReadCase{"Min", R"({"timeout_seconds":-9223372036854775808})", timeout(kMin)},
                    ReadCase{"AboveMax", R"({"timeout_seconds":9223372036854775808})", kFails},
                    ReadCase{"BelowMin", R"({"timeout_seconds":-9223372036854775809})", kFails},
                    ReadCase{"FarAboveMax", R"({"timeout_seconds":100000000000000000000})", kFails},
                    ReadCase{"Fraction", R"({"timeout_seconds":5.0})", kFails},
                    ReadCase{"Exponent", R"({"timeout_seconds":1e3})", kFails},
                    ReadCase{"LeadingZero", R"({"timeout_seconds":01})", kFails},
                    ReadCase{"NegativeLeadingZero", R"({"timeout_seconds":-01})", kFails}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Strings, ReadTest,
    testing::Values(
        ReadCase{"ShortEscapes", R"({"script":"\"\\\/\b\f\n\r\t"})", script("\"\\/\b\f\n\r\t")},
        ReadCase{"HexEitherCase", R"({"script":"\u00e9\u00C9"})", script("\xC3\xA9\xC3\x89")},
        ReadCase{"EscapedNul", R"({"script":"a\u0000b"})", script(std::string("a\0b", 3))},
        ReadCase{"SurrogatePair", R"({"script":"\ud83d\uDE00"})", script("\xF0\x9F\x98\x80")},
        ReadCase{"HighThenNonSurrogate", R"({"script":"\ud800\u0041"})", script(kFFFD + "A")},
        ReadCase{"HighThenPair", R"({"script":"\ud800\ud800\udc00"})",
                 script(kFFFD + "\xF0\x90\x80\x80")},
        ReadCase{"LoneLow", R"({"script":"\udc00x"})", script(kFFFD + "x")},
        ReadCase{"LowThenHigh", R"({"script":"\udc00\ud800"})", script(kFFFD + kFFFD)},
        ReadCase{"HighThenShortEscape", R"({"script":"\ud800\n"})", script(kFFFD + "\n")},
        ReadCase{"HighThenRawText", R"({"script":"\ud800x"})", script(kFFFD + "x")},
        ReadCase{"HighThenBrokenEscape", R"({"script":"\ud800\u"})", kFails},
        ReadCase{"RawMultiByteKept", "{\"script\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7F\"}",
                 script("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7F")},
        ReadCase{"InvalidByte", "{\"script\":\"a\xFF" "b\"}", script("a" + kFFFD + "b")},
        ReadCase{"TruncatedSequence", "{\"script\":\"\xE2\x82\"}", script(kFFFD + kFFFD)},
        ReadCase{"TruncatedBeforeEscape", "{\"script\":\"\xF0\x9F\\n\"}",
                 script(kFFFD + kFFFD + "\n")},
        ReadCase{"EncodedSurrogate", "{\"script\":\"\xED\xA0\x80\"}",
                 script(kFFFD + kFFFD + kFFFD)},
        ReadCase{"Overlong", "{\"script\":\"\xC0\xAF\"}", script(kFFFD + kFFFD)},
        ReadCase{"BadLeadThenValid", "{\"script\":\"\xC3\xC3\xA9\"}",
                 script(kFFFD + "\xC3\xA9")}),
    [](const auto& info) { return info.param.name; });

TEST(RunRequestReaderTest, StopsAtTheEndOfTheObject) {
    RunRequest r;
    RunRequestReader reader(r);
    EXPECT_EQ(reader.feed(R"({"check_id":"a"})"), Progress::Done);
    EXPECT_EQ(reader.consumed(), 16u);
    // A server keeps no more than this: later chunks are neither read nor kept.
    EXPECT_EQ(reader.feed(R"({"check_id":"b"})"), Progress::Done);
    EXPECT_EQ(reader.finish(), Progress::Done);
    EXPECT_EQ(reader.consumed(), 16u);
    EXPECT_EQ(r, id("a"));
}

TEST(RunRequestReaderTest, NestingCountsFromTheTopLevelObjectUpTo10000Levels) {
    // A skipped value under an unknown key, nested so that with the top-level
    // object it reaches `depth` levels; its fields still count.
    const auto body = [](std::size_t depth, char open) {
        std::string text = R"({"check_id":"a","x":)";
        for (std::size_t level = 2; level <= depth; ++level) text += open == '[' ? "[" : R"({"k":)";
        text += "1";
        text.append(depth - 1, open == '[' ? ']' : '}');
        return text + "}";
    };
    for (const char open : {'[', '{'}) {
        EXPECT_EQ(read(body(10'000, open), {}), id("a")) << open;
        EXPECT_EQ(read(body(10'001, open), {}), std::nullopt) << open;
        // Refused as the limit is passed, before the brackets close.
        RunRequest r;
        RunRequestReader reader(r);
        const std::string deep = body(10'001, open);
        EXPECT_EQ(reader.feed(std::string_view(deep).substr(0, deep.find('1'))), Progress::Failed) << open;
    }
}

TEST(RunRequestReaderTest, TrailingBytesInTheLastChunkAreNotExamined) {
    RunRequest r;
    RunRequestReader reader(r);
    EXPECT_EQ(reader.feed("{\"shell\":\"bash\""), Progress::NeedMore);
    EXPECT_EQ(reader.feed(std::string_view("}\x00\xFF{{{", 6)), Progress::Done);
    EXPECT_EQ(reader.consumed(), 16u);
}

// Whatever bytes a script printed, the check_id written into a response reads
// back as a request's check_id, with U+FFFD for the bytes that were not UTF-8.
TEST(RoundTripTest, ResponseCheckIDReadsBackAsRequestCheckID) {
    const std::string_view snippets[] = {
        "\"", "\\", "<", ">", "&", "\n", std::string_view("\0", 1), "\x7F", "/",
        "\xC3\xA9", "\xE2\x82\xAC", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xF0\x9F\x98\x80",
        "\xEF\xBF\xBD", "\xE2\x82", "\xED\xA0\x80", "\xC0\xAF", "\xF4\x90\x80\x80"};
    std::mt19937 rng(12345);
    for (int i = 0; i < 3000; ++i) {
        std::string s;
        const std::size_t len = rng() % 40;
        while (s.size() < len) {
            switch (rng() % 3) {
                case 0:
                    s.push_back(static_cast<char>(rng() % 256));
                    break;
                case 1:
                    s.push_back(static_cast<char>(0x20 + rng() % 0x60));
                    break;
                default:
                    s += snippets[rng() % std::size(snippets)];
            }
        }
        std::string body;
        appendJSON(body, RunResponse{s, "success", s, "", 0});
        ASSERT_TRUE(text::IsValidUtf8(body)) << testing::PrintToString(body);
        const auto got = read(body, {rng() % (body.size() + 1)});
        ASSERT_TRUE(got.has_value()) << testing::PrintToString(body);
        ASSERT_EQ(got->CheckID, text::ReplaceInvalidUtf8(s)) << testing::PrintToString(s);
    }
}

}  // namespace
}  // namespace qelva::api
