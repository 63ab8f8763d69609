#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "internal/log/log.h"

namespace qelva::log {
namespace {

TEST(LogLine, StampMessageAndOneLineFeed) {
    std::tm when{};
    when.tm_year = 2026 - 1900;
    when.tm_mon = 0;
    when.tm_mday = 5;
    when.tm_hour = 7;
    when.tm_min = 3;
    when.tm_sec = 9;
    const struct {
        std::string message;
        std::string line;
    } cases[] = {
        {"agent listening on :8080", "2026/01/05 07:03:09 agent listening on :8080\n"},
        {"already ends\n", "2026/01/05 07:03:09 already ends\n"},
        {"", "2026/01/05 07:03:09 \n"},
        {"two\n\n", "2026/01/05 07:03:09 two\n\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatLine(when, c.message), c.line);

    when.tm_hour = 23;
    when.tm_mon = 11;
    when.tm_mday = 31;
    EXPECT_EQ(formatLine(when, "x"), "2026/12/31 23:03:09 x\n");
}

// In service mode the Event Log stamps its own entries: the sink is given
// each message as it was logged, without the time or the line feed, with the
// kind its caller named (a line by default).
TEST(LogSink, TakesEachMessageAloneWithItsKind) {
    std::vector<std::pair<Kind, std::string>> taken;
    SetSink([&taken](Kind kind, std::string_view message) { taken.emplace_back(kind, message); });
    Printf("agent listening on :8080", Kind::StartUp);
    Printf("already ends\n");
    Printf("http: Accept error: x; retrying in 5ms", Kind::AcceptRetry);
    Printf("encode response: x", Kind::EncodeFailure);
    Printf("listen tcp :80: bind: x", Kind::Fatal);
    SetSink(nullptr);
    EXPECT_EQ(taken, (std::vector<std::pair<Kind, std::string>>{
                         {Kind::StartUp, "agent listening on :8080"},
                         {Kind::Line, "already ends\n"},
                         {Kind::AcceptRetry, "http: Accept error: x; retrying in 5ms"},
                         {Kind::EncodeFailure, "encode response: x"},
                         {Kind::Fatal, "listen tcp :80: bind: x"},
                     }));
}

TEST(LogQuote, NoByteOfAValueCanEndTheLineOrTheToken) {
    using namespace std::string_literals;
    const struct {
        std::string value;
        std::string quoted;
    } cases[] = {
        {"", R"("")"},
        {"disk-space /var", R"("disk-space /var")"},
        // A line's end, another field, a forged second line.
        {"a\r\nb", R"("a\r\nb")"},
        {"x\n2027/01/02 10:00:00 run peer=1.2.3.4:5", R"("x\n2027/01/02 10:00:00 run peer=1.2.3.4:5")"},
        {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
        {"tab\there", R"("tab\there")"},
        // The other control bytes and DEL, the NUL included.
        {"\x01\x1b[31m\x7f"s + '\0', R"("\x01\x1b[31m\x7f\x00")"},
        // Invalid UTF-8 byte by byte: a lone continuation byte, a cut sequence, an overlong form, a surrogate.
        {"\x80", R"("\x80")"},
        {"ok\xc3", R"("ok\xc3")"},
        {"\xc0\xaf", R"("\xc0\xaf")"},
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
        {"\xff\xfe", R"("\xff\xfe")"},
        // Visible characters stay as they are.
        {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80\""},
        // What terminals and viewers act on: C1 controls (NEL), line and paragraph separators, bidi controls.
        {"a\xc2\x85" "b", R"("a\u{0085}b")"},
        {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u{2028}\u{2029}")"},
        {"\xe2\x80\xae" "evil\xe2\x81\xa6", R"("\u{202E}evil\u{2066}")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Quote(c.value), c.quoted) << c.quoted;
        // Whatever the value, the token is one line of printable text.
        for (const char byte : Quote(c.value)) {
            EXPECT_FALSE(static_cast<unsigned char>(byte) < 0x20 || byte == 0x7f) << c.quoted;
        }
    }
}

}  // namespace
}  // namespace qelva::log
