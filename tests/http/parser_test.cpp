// The request parser and the reply plan, without sockets: every rule a row.

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "internal/http/reply_plan.h"
#include "internal/http/request_parser.h"

namespace qelva::http {

void PrintTo(const ReplyPlan& plan, std::ostream* os) {
    *os << "{field " << static_cast<int>(plan.field) << ", after " << static_cast<int>(plan.after) << "}";
}

namespace {

// The limits clients are promised.
constexpr std::size_t kHead = 1'048'576 + 4'096;
constexpr std::size_t kChunkLine = 4'096;

struct Parsed {
    std::optional<Refusal> refusal;  // nothing: the head was read
    std::string method, target;
    int version = 11;
    std::vector<std::pair<std::string, std::string>> fields;
    bool close = false, keepAlive = false;
    Framing framing = Framing::None;
    std::uint64_t length = 0;
    std::size_t used = 0;  // bytes of the input taken

    bool operator==(const Parsed&) const = default;
};

void PrintTo(const Parsed& p, std::ostream* os) {
    *os << "{refusal " << (p.refusal ? static_cast<int>(*p.refusal) : -1) << ", " << p.method << " "
        << p.target.substr(0, 40) << " " << p.version << ", " << p.fields.size() << " fields, close " << p.close
        << ", keep-alive " << p.keepAlive << ", framing " << static_cast<int>(p.framing) << " " << p.length
        << ", used " << p.used << "}";
}

// Feeds the input as a connection would, `step` bytes arriving at a time
// (0: all at once), keeping what the parser did not take.
Parsed parse(const std::string& input, std::size_t step = 0) {
    HeadParser parser;
    std::string pending;
    std::size_t at = 0, used = 0;
    while (parser.status() == HeadParser::Status::NeedMore && at < input.size()) {
        const std::size_t n = step == 0 ? input.size() : std::min(step, input.size() - at);
        pending.append(input, at, n);
        at += n;
        const std::size_t taken = parser.feed(pending);
        pending.erase(0, taken);
        used += taken;
    }
    Parsed p;
    p.used = used;
    if (parser.status() == HeadParser::Status::Refused) p.refusal = parser.refusal();
    if (parser.status() != HeadParser::Status::Done) {
        if (!p.refusal) p.method = "<incomplete>";
        return p;
    }
    const RequestHead& h = parser.head();
    p.method = h.method;
    p.target = h.target;
    p.version = h.version;
    for (const auto [name, value] : h.fields) p.fields.emplace_back(name, value);
    p.close = h.closeToken;
    p.keepAlive = h.keepAliveToken;
    p.framing = h.framing;
    p.length = h.contentLength;
    return p;
}

Parsed refused(Refusal r) {
    Parsed p;
    p.refusal = r;
    return p;
}

struct HeadRow {
    const char* name;
    std::string input;
    Parsed expected;  // `used` is not compared for refusals
};

void PrintTo(const HeadRow& row, std::ostream* os) { *os << row.name; }

class HeadTable : public ::testing::TestWithParam<HeadRow> {};

TEST_P(HeadTable, ReadsTheSameWhateverTheSplit) {
    const HeadRow& row = GetParam();
    for (const std::size_t step : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
        Parsed got = parse(row.input, step);
        if (got.refusal) got.used = 0;
        EXPECT_EQ(got, row.expected) << "arriving " << step << " bytes at a time";
    }
}

// Still waiting for the rest of the head, the lines before `used` taken.
Parsed incomplete(std::size_t used) {
    Parsed p;
    p.method = "<incomplete>";
    p.used = used;
    return p;
}

Parsed get(std::string target, std::vector<std::pair<std::string, std::string>> fields, std::size_t used,
           int version = 11) {
    Parsed p;
    p.method = "GET";
    p.target = std::move(target);
    p.version = version;
    p.fields = std::move(fields);
    p.used = used;
    return p;
}

Parsed with(Parsed p, auto change) {
    change(p);
    return p;
}

const std::string kGet = "GET / HTTP/1.1\r\nHost: h\r\n";

std::string emptyLines(std::size_t n) {
    std::string lines;
    for (std::size_t i = 0; i < n; ++i) lines += "\r\n";
    return lines;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HeadTable,
    ::testing::Values(
        HeadRow{"Plain", kGet + "\r\nnext", get("/", {{"Host", "h"}}, kGet.size() + 2)},
        HeadRow{"ValueBlanksTrimmedInnerKept", kGet + "X-A: \t a  b \t\r\n\r\n",
                get("/", {{"Host", "h"}, {"X-A", "a  b"}}, kGet.size() + 17)},
        HeadRow{"EmptyValueAndOddBytes", kGet + "X-B:\r\nX-C: \x80\xFF\r\n\r\n",
                get("/", {{"Host", "h"}, {"X-B", ""}, {"X-C", "\x80\xFF"}}, kGet.size() + 17)},
        HeadRow{"EmptyLinesBeforeTheRequest", "\r\n\r\n" + kGet + "\r\n", get("/", {{"Host", "h"}}, kGet.size() + 6)},
        HeadRow{"Http10WithoutHost", "GET /x HTTP/1.0\r\n\r\n", get("/x", {}, 19, 10)},
        HeadRow{"LaterMinorIs11", "GET / HTTP/1.9\r\nHost: h\r\n\r\n", get("/", {{"Host", "h"}}, 27)},
        HeadRow{"ConnectWithoutHost", "CONNECT h:443 HTTP/1.1\r\n\r\n",
                with(get("h:443", {}, 26), [](Parsed& p) { p.method = "CONNECT"; })},
        HeadRow{"OtherMajor", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", refused(Refusal::BadVersion)},
        HeadRow{"OtherMajorOnAMalformedLine", "GET  / HTTP/3.1\r\n\r\n", refused(Refusal::BadVersion)},
        HeadRow{"NoVersion", "GET /\r\n\r\n", refused(Refusal::BadRequest)},
        HeadRow{"LowerCaseVersion", "GET / http/1.1\r\nHost: h\r\n\r\n", refused(Refusal::BadRequest)},
        HeadRow{"TwoSpaces", "GET  / HTTP/1.1\r\nHost: h\r\n\r\n", refused(Refusal::BadRequest)},
        HeadRow{"MethodNotAToken", "G@T / HTTP/1.1\r\nHost: h\r\n\r\n", refused(Refusal::BadRequest)},
        HeadRow{"ControlInTarget", "GET /\x7F HTTP/1.1\r\nHost: h\r\n\r\n", refused(Refusal::BadRequest)},
        HeadRow{"BareLineFeed", "GET / HTTP/1.1\nHost: h\r\n\r\n", refused(Refusal::BadRequest)},
        HeadRow{"CarriageReturnInValue", kGet + "X: a\rb\r\n\r\n", refused(Refusal::BadRequest)},
        HeadRow{"NulInValue", kGet + std::string("X: a\0b\r\n\r\n", 10), refused(Refusal::BadRequest)},
        HeadRow{"FoldedLine", kGet + "X: a\r\n b\r\n\r\n", refused(Refusal::BadRequest)},
        HeadRow{"SpaceBeforeColon", kGet + "X : a\r\n\r\n", refused(Refusal::BadRequest)},
        HeadRow{"EmptyName", kGet + ": a\r\n\r\n", refused(Refusal::BadRequest)},
        HeadRow{"NoColon", kGet + "Bad Field\r\n\r\n", refused(Refusal::BadRequest)},
        HeadRow{"MissingHost", "GET / HTTP/1.1\r\n\r\n", refused(Refusal::MissingHost)},
        HeadRow{"TwoHosts", kGet + "Host: h\r\n\r\n", refused(Refusal::MalformedHost)},
        HeadRow{"HostWithSpace", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", refused(Refusal::MalformedHost)},
        HeadRow{"Length", kGet + "Content-Length: 0012\r\n\r\n",
                with(get("/", {{"Host", "h"}, {"Content-Length", "0012"}}, kGet.size() + 24),
                     [](Parsed& p) { p.framing = Framing::Length, p.length = 12; })},
        HeadRow{"LengthList", kGet + "Content-Length: 5, 5\r\n\r\n", refused(Refusal::BadRequest)},
        HeadRow{"NegativeLength", kGet + "Content-Length: -1\r\n\r\n", refused(Refusal::BadRequest)},
        HeadRow{"EmptyLength", kGet + "Content-Length:\r\n\r\n", refused(Refusal::BadRequest)},
        HeadRow{"HugeLength", kGet + "Content-Length: 99999999999999999999\r\n\r\n", refused(Refusal::BadRequest)},
        // The largest 64-bit count is a length like any other; one more is not.
        HeadRow{"LargestLength", kGet + "Content-Length: 18446744073709551615\r\n\r\n",
                with(get("/", {{"Host", "h"}, {"Content-Length", "18446744073709551615"}}, kGet.size() + 40),
                     [](Parsed& p) { p.framing = Framing::Length, p.length = 18'446'744'073'709'551'615u; })},
        HeadRow{"LengthJustUnderTheLargest", kGet + "Content-Length: 18446744073709551610\r\n\r\n",
                with(get("/", {{"Host", "h"}, {"Content-Length", "18446744073709551610"}}, kGet.size() + 40),
                     [](Parsed& p) { p.framing = Framing::Length, p.length = 18'446'744'073'709'551'610u; })},
        HeadRow{"LengthOverTheLargest", kGet + "Content-Length: 18446744073709551616\r\n\r\n",
                refused(Refusal::BadRequest)},
        HeadRow{"TwoLengths", kGet + "Content-Length: 1\r\nContent-Length: 1\r\n\r\n", refused(Refusal::BadRequest)},
        HeadRow{"Chunked", kGet + "Transfer-Encoding: ChunKed\r\n\r\n",
                with(get("/", {{"Host", "h"}, {"Transfer-Encoding", "ChunKed"}}, kGet.size() + 30),
                     [](Parsed& p) { p.framing = Framing::Chunked; })},
        HeadRow{"OtherCoding", kGet + "Transfer-Encoding: gzip\r\n\r\n", refused(Refusal::BadEncoding)},
        HeadRow{"ChunkedTwice", kGet + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
                refused(Refusal::BadEncoding)},
        HeadRow{"CodingsThenLength", kGet + "Transfer-Encoding: gzip, chunked\r\nContent-Length: 1\r\n\r\n",
                refused(Refusal::BadEncoding)},
        HeadRow{"LengthThenCodings", kGet + "Content-Length: 1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
                refused(Refusal::BadEncoding)},
        HeadRow{"ChunkedBesideLength", kGet + "Content-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
                refused(Refusal::BadRequest)},
        HeadRow{"ConnectionTokens", kGet + "Connection: foo , Keep-Alive\r\nConnection: CLOSE\r\n\r\n",
                with(get("/", {{"Host", "h"}, {"Connection", "foo , Keep-Alive"}, {"Connection", "CLOSE"}},
                         kGet.size() + 51),
                     [](Parsed& p) { p.close = p.keepAlive = true; })},
        HeadRow{"NotTokens", kGet + "Connection: close;, \"close\", keep-alive2\r\nProxy-Connection: close\r\n\r\n",
                get("/", {{"Host", "h"}, {"Connection", "close;, \"close\", keep-alive2"},
                          {"Proxy-Connection", "close"}},
                    kGet.size() + 69)},
        HeadRow{"HeadAtTheLimit", kGet + "X: " + std::string(kHead - kGet.size() - 7, 'v') + "\r\n\r\n",
                get("/", {{"Host", "h"}, {"X", std::string(kHead - kGet.size() - 7, 'v')}}, kHead)},
        HeadRow{"HeadOverTheLimit", kGet + "X: " + std::string(kHead - kGet.size() - 6, 'v') + "\r\n\r\n",
                refused(Refusal::HeadTooLarge)},
        // An unfinished line that fills the head to the limit exactly is
        // still waited for: only a byte more would pass it.
        HeadRow{"UnfinishedLineAtTheLimit", kGet + "X: " + std::string(kHead - kGet.size() - 3, 'v'),
                incomplete(kGet.size())},
        // Refused before the line ends: none of its rest is waited for.
        HeadRow{"UnfinishedLineOverTheLimit", kGet + "X: " + std::string(kHead, 'v'), refused(Refusal::HeadTooLarge)},
        HeadRow{"EmptyLinesCount", emptyLines((kHead - kGet.size()) / 2) + kGet + "\r\n",
                refused(Refusal::HeadTooLarge)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Fields, KeepsEveryFieldInOrderWhateverItsSize) {
    Fields fields;
    const std::string big(200'000, 'v');
    fields.add("A", "1");
    fields.add(std::string(300, 'n'), big);
    fields.add("a", "");
    std::vector<std::pair<std::string, std::string>> seen;
    for (const auto [name, value] : fields) seen.emplace_back(name, value);
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"A", "1"}, {std::string(300, 'n'), big}, {"a", ""}}));
    EXPECT_EQ(fields.size(), 3u);
    EXPECT_EQ(fields.find("a"), "1");
    EXPECT_EQ(fields.count("A"), 2u);
    EXPECT_EQ(fields.find("b"), std::nullopt);
}

struct Decoded {
    bool failed = false;
    bool done = false;
    std::string body;
    std::size_t used = 0;
    bool operator==(const Decoded&) const = default;
};

void PrintTo(const Decoded& d, std::ostream* os) {
    *os << "{failed " << d.failed << ", done " << d.done << ", " << d.body.size() << " bytes \"" << d.body.substr(0, 40)
        << "\", used " << d.used << "}";
}

Decoded decode(BodyDecoder decoder, const std::string& input, std::size_t step) {
    Decoded d;
    std::string pending;
    std::size_t at = 0;
    while (!decoder.done() && !decoder.failed() && (at < input.size() || !pending.empty())) {
        if (pending.empty() || step != 0) {
            const std::size_t n = step == 0 ? input.size() : std::min(step, input.size() - at);
            pending.append(input, at, n);
            at += n;
        }
        const BodyDecoder::Step s = decoder.feed(pending);
        d.body.append(s.data);
        pending.erase(0, s.used);
        d.used += s.used;
        if (s.used == 0 && at == input.size()) break;
    }
    d.failed = decoder.failed();
    d.done = decoder.done();
    if (d.failed) d.used = 0;
    return d;
}

struct BodyRow {
    const char* name;
    std::string input;
    Decoded expected;
    Framing framing = Framing::Chunked;
    std::uint64_t length = 0;
};

void PrintTo(const BodyRow& row, std::ostream* os) { *os << row.name; }

class BodyTable : public ::testing::TestWithParam<BodyRow> {};

TEST_P(BodyTable, DecodesTheSameWhateverTheSplit) {
    const BodyRow& row = GetParam();
    for (const std::size_t step : {std::size_t{0}, std::size_t{1}, std::size_t{5}}) {
        EXPECT_EQ(decode(BodyDecoder(row.framing, row.length), row.input, step), row.expected)
            << "arriving " << step << " bytes at a time";
    }
}

Decoded body(std::string text, std::size_t used) { return Decoded{false, true, std::move(text), used}; }
const Decoded kFails{true, false, "", 0};

std::string chunkLine(std::size_t length) {
    std::string line = "2;x=";
    line.append(length - line.size() - 2, 'e');
    return line + "\r\n";
}

std::string trailerOf(std::size_t length) {
    std::string field = "T:";
    field.append(length - field.size() - 4, 't');
    return field + "\r\n\r\n";
}

INSTANTIATE_TEST_SUITE_P(
    Rows, BodyTable,
    ::testing::Values(
        BodyRow{"Chunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\nrest", body("hello world", 26)},
        BodyRow{"HexAnyCaseLeadingZeros", "00A\r\n0123456789\r\na\r\nabcdefghij\r\n0\r\n\r\n",
                body("0123456789abcdefghij", 37)},
        BodyRow{"Extensions", "3;a;b=c ; d = \"q\\\"\" \r\nabc\r\n0;last\r\n\r\n", body("abc", 37)},
        BodyRow{"Trailer", "1\r\nx\r\n0\r\nA: b\r\nC:\r\n\r\n", body("x", 21)},
        BodyRow{"BlankAfterSizeWithoutExtension", "5 \r\nhello\r\n0\r\n\r\n", kFails},
        BodyRow{"EmptyExtensionName", "5;=a\r\nhello\r\n0\r\n\r\n", kFails},
        BodyRow{"ControlInQuotedValue", "5;a=\"\x01\"\r\nhello\r\n0\r\n\r\n", kFails},
        BodyRow{"NoSize", "\r\nhello\r\n0\r\n\r\n", kFails},
        BodyRow{"SizeOverflow", "10000000000000000\r\n", kFails},
        BodyRow{"BareLineFeedAfterSize", "5\nhello\r\n0\r\n\r\n", kFails},
        // The data came out as it arrived; what follows it is not a CRLF.
        BodyRow{"NoCrlfAfterData", "5\r\nhelloX\r\n0\r\n\r\n", Decoded{true, false, "hello", 0}},
        BodyRow{"FoldedTrailer", "0\r\nA: b\r\n c\r\n\r\n", kFails},
        BodyRow{"TrailerWithoutColon", "0\r\nAb\r\n\r\n", kFails},
        BodyRow{"ChunkLineAtTheLimit", chunkLine(kChunkLine) + "ab\r\n0\r\n\r\n", body("ab", kChunkLine + 9)},
        BodyRow{"ChunkLineOverTheLimit", chunkLine(kChunkLine + 1) + "ab\r\n0\r\n\r\n", kFails},
        // Refused as the limit passes, with no end of line in sight.
        BodyRow{"EndlessChunkLine", "1;a=" + std::string(kChunkLine, 'e'), kFails},
        BodyRow{"TrailerAtTheLimit", "0\r\n" + trailerOf(kHead), body("", kHead + 3)},
        BodyRow{"TrailerOverTheLimit", "0\r\n" + trailerOf(kHead + 1), kFails},
        BodyRow{"Length", "helloworld", body("hello", 5), Framing::Length, 5},
        BodyRow{"NoBody", "hello", body("", 0), Framing::None}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BodyDecoder, TellsWhatRemainsOfALengthOnly) {
    BodyDecoder length(Framing::Length, 10);
    EXPECT_EQ(length.remaining(), 10u);
    length.feed("abc");
    EXPECT_EQ(length.remaining(), 7u);
    BodyDecoder chunked(Framing::Chunked);
    chunked.feed("5\r\nab");
    EXPECT_EQ(chunked.remaining(), std::nullopt);
    EXPECT_EQ(BodyDecoder(Framing::None).remaining(), 0u);
}

TEST(BodyDecoder, KnowsAtLeastTheRestOfTheChunkBeingRead) {
    BodyDecoder length(Framing::Length, 10);
    EXPECT_EQ(length.remainingAtLeast(), 10u);
    length.feed("abc");
    EXPECT_EQ(length.remainingAtLeast(), 7u);

    BodyDecoder chunked(Framing::Chunked);
    EXPECT_EQ(chunked.remainingAtLeast(), 0u);  // nothing announced yet
    chunked.feed("98968");
    EXPECT_EQ(chunked.remainingAtLeast(), 0u);  // the size line is not complete
    chunked.feed("0;a=b\r\n");
    EXPECT_EQ(chunked.remainingAtLeast(), 10'000'000u);
    chunked.feed("xy");
    EXPECT_EQ(chunked.remainingAtLeast(), 9'999'998u);

    BodyDecoder last(Framing::Chunked);
    // A feed stops after the data it hands out.
    std::string_view bytes = "2\r\nab\r\n0\r\n";
    while (!bytes.empty()) bytes.remove_prefix(last.feed(bytes).used);
    EXPECT_EQ(last.remainingAtLeast(), 0u);  // the trailer's size is not known
    last.feed("\r\n");
    EXPECT_TRUE(last.done());
    EXPECT_EQ(last.remainingAtLeast(), 0u);
    EXPECT_EQ(BodyDecoder(Framing::None).remainingAtLeast(), 0u);
}

struct PlanRow {
    const char* name;
    ReplyFacts facts;
    ReplyPlan plan;
};

void PrintTo(const PlanRow& row, std::ostream* os) { *os << row.name; }

class PlanTable : public ::testing::TestWithParam<PlanRow> {};

TEST_P(PlanTable, Plans) { EXPECT_EQ(planReply(GetParam().facts), GetParam().plan); }

ReplyFacts facts(auto change) {
    ReplyFacts f;
    change(f);
    return f;
}

constexpr ReplyPlan kKeep{ConnectionField::None, After::Keep};
constexpr ReplyPlan kClose11{ConnectionField::Close, After::Close};
constexpr ReplyPlan kClose10{ConnectionField::None, After::Close};
constexpr ReplyPlan kClose10Told{ConnectionField::Close, After::Close};
constexpr ReplyPlan kKeep10{ConnectionField::KeepAlive, After::Keep};
constexpr ReplyPlan kDiscard{ConnectionField::None, After::Discard};

INSTANTIATE_TEST_SUITE_P(
    Rows, PlanTable,
    ::testing::Values(
        PlanRow{"Plain11", ReplyFacts{}, kKeep},
        PlanRow{"Close11", facts([](ReplyFacts& f) { f.closeToken = true; }), kClose11},
        PlanRow{"KeepAliveMeansNothingOn11", facts([](ReplyFacts& f) { f.keepAliveToken = true; }), kKeep},
        PlanRow{"UnknownLength11", facts([](ReplyFacts& f) { f.lengthKnown = false; }), kKeep},
        PlanRow{"Plain10", facts([](ReplyFacts& f) { f.version = 10; }), kClose10},
        PlanRow{"KeepAlive10", facts([](ReplyFacts& f) { f.version = 10, f.keepAliveToken = true; }), kKeep10},
        PlanRow{"KeepAlive10UnknownLength",
                facts([](ReplyFacts& f) { f.version = 10, f.keepAliveToken = true, f.lengthKnown = false; }),
                kClose10},
        PlanRow{"KeepAliveAndClose10",
                facts([](ReplyFacts& f) { f.version = 10, f.keepAliveToken = f.closeToken = true; }), kClose10},
        PlanRow{"HandlerCloses11", facts([](ReplyFacts& f) { f.handlerCloses = true; }), kClose11},
        // An HTTP/1.0 client that asked to keep the connection is told when
        // the server closes it all the same.
        PlanRow{"HandlerCloses10",
                facts([](ReplyFacts& f) { f.version = 10, f.keepAliveToken = f.handlerCloses = true; }), kClose10Told},
        PlanRow{"HandlerCloses10WithoutKeepAlive", facts([](ReplyFacts& f) { f.version = 10, f.handlerCloses = true; }),
                kClose10},
        PlanRow{"BodyUnreadable", facts([](ReplyFacts& f) { f.body = BodyLeft::Unreadable; }), kClose11},
        PlanRow{"UnreadAtTheLimit", facts([](ReplyFacts& f) { f.body = BodyLeft::Some, f.unread = 262'144; }),
                kDiscard},
        PlanRow{"UnreadOverTheLimit", facts([](ReplyFacts& f) { f.body = BodyLeft::Some, f.unread = 262'145; }),
                kClose11},
        PlanRow{"UnreadOfUnknownSize", facts([](ReplyFacts& f) { f.body = BodyLeft::Some; }), kDiscard},
        // A chunked body's rest is unknown, yet what the handler left of it
        // already passes the limit.
        PlanRow{"UnreadAtLeastOverTheLimit",
                facts([](ReplyFacts& f) { f.body = BodyLeft::Some, f.unread = 300'000, f.discarded = true; }),
                kClose11},
        PlanRow{"Discarded", facts([](ReplyFacts& f) { f.body = BodyLeft::Some, f.discarded = true; }), kKeep},
        PlanRow{"NotDiscarded", facts([](ReplyFacts& f) { f.body = BodyLeft::Some, f.discarded = false; }),
                kClose11},
        PlanRow{"UnreadOverTheLimit10",
                facts([](ReplyFacts& f) {
                    f.version = 10, f.keepAliveToken = true, f.body = BodyLeft::Some, f.unread = 262'145;
                }),
                kClose10Told},
        PlanRow{"NotDiscarded10",
                facts([](ReplyFacts& f) {
                    f.version = 10, f.keepAliveToken = true, f.body = BodyLeft::Some, f.discarded = false;
                }),
                kClose10Told},
        PlanRow{"BodyUnreadable10",
                facts([](ReplyFacts& f) { f.version = 10, f.keepAliveToken = true, f.body = BodyLeft::Unreadable; }),
                kClose10Told},
        // A close the client asked for, or its reply's framing calls for,
        // needs no word on HTTP/1.0.
        PlanRow{"UnreadOverTheLimit10WithoutKeepAlive",
                facts([](ReplyFacts& f) { f.version = 10, f.body = BodyLeft::Some, f.unread = 262'145; }), kClose10},
        PlanRow{"BodyUnreadable10WithClose",
                facts([](ReplyFacts& f) {
                    f.version = 10, f.keepAliveToken = f.closeToken = true, f.body = BodyLeft::Unreadable;
                }),
                kClose10},
        PlanRow{"BodyUnreadable10UnknownLength",
                facts([](ReplyFacts& f) {
                    f.version = 10, f.keepAliveToken = true, f.lengthKnown = false, f.body = BodyLeft::Unreadable;
                }),
                kClose10},
        // Chunked coding on HTTP/1.0: the body is read, then the connection ends.
        PlanRow{"Chunked10", facts([](ReplyFacts& f) { f.version = 10, f.keepAliveToken = f.chunked = true; }),
                kClose10Told},
        PlanRow{"Chunked10WithoutKeepAlive", facts([](ReplyFacts& f) { f.version = 10, f.chunked = true; }), kClose10},
        PlanRow{"Chunked11", facts([](ReplyFacts& f) { f.chunked = true; }), kKeep},
        PlanRow{"Discarded10",
                facts([](ReplyFacts& f) {
                    f.version = 10, f.keepAliveToken = true, f.body = BodyLeft::Some, f.discarded = true;
                }),
                kKeep10},
        // Nothing is read for a connection that closes anyway.
        PlanRow{"UnreadOnAClosingConnection",
                facts([](ReplyFacts& f) { f.closeToken = true, f.body = BodyLeft::Some, f.unread = 5; }), kClose11},
        PlanRow{"ContinueBodyReadToItsEnd", facts([](ReplyFacts& f) { f.continueAsked = true; }), kKeep},
        PlanRow{"ContinueBodyOneByteUnread",
                facts([](ReplyFacts& f) { f.continueAsked = true, f.body = BodyLeft::Some, f.unread = 1; }),
                kClose11}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qelva::http
