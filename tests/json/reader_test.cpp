#include "internal/json/reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace qelva::json {
namespace {

// Binds "t" to a text and "i" to an integer; everything else is ignored.
class TestRecord final : public MemberBinder {
public:
    Field bind(std::string_view key) override {
        if (key == "t") {
            return Field::of(text);
        }
        if (key == "i") {
            return Field::of(integer);
        }
        return Field::ignored();
    }

    std::string text;
    std::int64_t integer = 0;
};

Progress readInChunks(TestRecord& rec, std::string_view body, std::size_t chunk) {
    ObjectReader reader(rec);
    for (std::size_t at = 0; at < body.size(); at += chunk) {
        const Progress p = reader.feed(body.substr(at, chunk));
        if (p != Progress::NeedMore) {
            return p;
        }
    }
    return reader.finish();
}

// The deepest nesting a body may have, the top-level object counting as the
// first level: the contract's number, not the reader's constant.
constexpr std::size_t kDeepestNesting = 10'000;

// A body whose containers nest depth levels, the top-level object being the
// first.
std::string nested(std::size_t depth, char open) {
    std::string body = "{\"x\":";
    for (std::size_t i = 1; i < depth; ++i) {
        body += open == '{' ? "{\"k\":" : "[";
    }
    body += '1';
    body.append(depth - 1, open == '{' ? '}' : ']');
    body += '}';
    return body;
}

TEST(ObjectReaderDepthTest, LimitCountsTheTopLevelObjectAndSkippedValues) {
    for (const char open : {'[', '{'}) {
        TestRecord rec;
        EXPECT_EQ(readInChunks(rec, nested(kDeepestNesting, open), 1 << 16),
                  Progress::Done)
            << open;
        EXPECT_EQ(readInChunks(rec, nested(kDeepestNesting + 1, open), 1 << 16),
                  Progress::Failed)
            << open;
    }
}

TEST(ObjectReaderDepthTest, FailsBeforeTheClosingBrackets) {
    TestRecord rec;
    ObjectReader reader(rec);
    std::string opening = "{\"x\":" + std::string(kDeepestNesting - 1, '[');
    EXPECT_EQ(reader.feed(opening), Progress::NeedMore);
    EXPECT_EQ(reader.feed("["), Progress::Failed);
}

// Pieces of a string body with what each decodes to. None starts with a
// continuation byte or ends in a lone high surrogate, so joined in any order
// each still decodes on its own.
struct Piece {
    std::string_view json;
    std::string_view decoded;
};

constexpr Piece kPieces[] = {
    {"plain ascii text ", "plain ascii text "},
    {"\\n", "\n"},
    {"\\\"\\\\\\/", "\"\\/"},
    {"\\u00e9\\u00C9", "\xC3\xA9\xC3\x89"},
    {"\xC3\xA9", "\xC3\xA9"},
    {"\xE2\x82\xAC", "\xE2\x82\xAC"},
    {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
    {"\\ud800\\u0041", "\xEF\xBF\xBD" "A"},
    {"\\udc00", "\xEF\xBF\xBD"},
    {"\xFF", "\xEF\xBF\xBD"},
    {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"\xF0\x9F\x98", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"\\u0000", std::string_view("\0", 1)},
    {"\x7F<&>", "\x7F<&>"},
};

TEST(ObjectReaderStringTest, LongStringDecodesTheSameInAnyChunking) {
    std::mt19937 rng(20240611);
    std::string json = "{\"t\":\"";
    std::string want;
    for (int i = 0; i < 40000; ++i) {
        const Piece& piece = kPieces[rng() % std::size(kPieces)];
        json += piece.json;
        want += piece.decoded;
    }
    json += "\"}";
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5},
                                    std::size_t{16}, std::size_t{17}, std::size_t{65536},
                                    json.size()}) {
        TestRecord rec;
        ASSERT_EQ(readInChunks(rec, json, chunk), Progress::Done) << chunk;
        ASSERT_EQ(rec.text, want) << "chunk " << chunk;
    }
}

TEST(ObjectReaderStringTest, IgnoredMembersAreCheckedNotKept) {
    TestRecord rec;
    EXPECT_EQ(readInChunks(rec, "{\"u\":\"\xFF\\ud800\",\"t\":\"kept\"}", 3), Progress::Done);
    EXPECT_EQ(rec.text, "kept");
    EXPECT_EQ(readInChunks(rec, "{\"u\":\"\\ud80x\",\"t\":\"kept\"}", 3), Progress::Failed);
}

TEST(ObjectReaderTest, StopsAtTheClosingBraceWithoutEndOfBody) {
    TestRecord rec;
    ObjectReader reader(rec);
    EXPECT_EQ(reader.feed("{\"t\":\"a\",\"i\":4"), Progress::NeedMore);
    EXPECT_EQ(reader.feed("2}{\"t\":\"b\"}"), Progress::Done);
    EXPECT_EQ(reader.consumed(), 16u);
    EXPECT_EQ(reader.feed("\"}"), Progress::Done);
    EXPECT_EQ(reader.finish(), Progress::Done);
    EXPECT_EQ(reader.consumed(), 16u);
    EXPECT_EQ(rec.text, "a");
    EXPECT_EQ(rec.integer, 42);
}

TEST(ObjectReaderTest, NullNeedsOneByteAfterIt) {
    TestRecord rec;
    ObjectReader reader(rec);
    EXPECT_EQ(reader.feed(" null"), Progress::NeedMore);
    EXPECT_EQ(reader.feed("\n{garbage"), Progress::Done);
    EXPECT_EQ(reader.consumed(), 6u);
}

TEST(ObjectReaderTest, FailureIsFinal) {
    TestRecord rec;
    ObjectReader reader(rec);
    EXPECT_EQ(reader.feed("{\"t\":x"), Progress::Failed);
    EXPECT_EQ(reader.feed("\"a\"}"), Progress::Failed);
    EXPECT_EQ(reader.finish(), Progress::Failed);
}

}  // namespace
}  // namespace qelva::json
