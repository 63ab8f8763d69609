// How the agent frames, keeps and closes connections for hostile or unusual
// requests, byte for byte over loopback, and what such requests cost it.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/agent_fixture.h"

namespace qelva::testing {
namespace {

using namespace std::chrono_literals;

// The limits clients are promised.
constexpr std::size_t kHeadLimit = 1'048'576 + 4'096;
constexpr std::size_t kChunkLineLimit = 4'096;
constexpr std::size_t kDiscardLimit = 262'144;

std::string hex(std::size_t n) {
    std::ostringstream out;
    out << std::hex << n;
    return out.str();
}

// A chunk-size line for `size` bytes, padded with an extension to exactly
// `length` bytes, CRLF included.
std::string chunkLine(std::size_t size, std::size_t length) {
    std::string line = hex(size) + ";a=";
    line.append(length - line.size() - 2, 'b');
    return line + "\r\n";
}

// A trailer section of exactly `length` bytes, the blank line included.
std::string trailer(std::size_t length) {
    std::string field = "X-Pad:";
    field.append(length - field.size() - 4, 't');
    return field + "\r\n\r\n";
}

// `total` bytes of `filler` as chunks of at most `most` bytes each, without
// the last chunk.
std::string chunks(std::size_t total, std::size_t most, char filler) {
    std::string out;
    for (std::size_t left = total; left > 0;) {
        const std::size_t n = std::min(left, most);
        out += hex(n) + "\r\n" + std::string(n, filler) + "\r\n";
        left -= n;
    }
    return out;
}

std::string postRun(const std::string& version, const std::string& fields, const std::string& body) {
    return "POST /run " + version + "\r\nHost: a\r\n" + fields + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

constexpr const char* kHealthOk = "{\"status\":\"ok\"}\n";
constexpr const char* kCheckIdRequired = "{\"error\":\"check_id is required\"}\n";
constexpr const char* kInvalidJson = "{\"error\":\"invalid JSON body\"}\n";
constexpr const char* kMethodNotAllowed = "Method Not Allowed\n";

struct Row {
    const char* name;
    std::string request;
    std::string statusLine;
    std::optional<std::string> connection;  // the reply's Connection field
    bool closes;
    std::optional<std::string> body = std::nullopt;
    // Sent once "100 Continue" has come back.
    std::optional<std::string> afterContinue = std::nullopt;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class ServingTable : public Agent, public ::testing::WithParamInterface<Row> {};

TEST_P(ServingTable, Replies) {
    const Row& row = GetParam();
    RawConnection connection(port_);
    ASSERT_TRUE(connection.send(row.request));
    if (row.afterContinue) {
        const auto interim = connection.readResponse();
        ASSERT_TRUE(interim);
        EXPECT_EQ(interim->head, "HTTP/1.1 100 Continue\r\n\r\n");
        ASSERT_TRUE(connection.send(*row.afterContinue));
    }
    const auto reply = connection.readResponse();
    ASSERT_TRUE(reply) << "no reply";
    EXPECT_EQ(reply->statusLine, row.statusLine);
    EXPECT_EQ(reply->value("connection"), row.connection);
    if (row.body) {
        EXPECT_EQ(reply->body, *row.body);
    }
    if (row.closes) {
        EXPECT_TRUE(connection.peerClosed());
    } else {
        // Still open, and the request's framing left it where the next
        // request starts.
        ASSERT_TRUE(connection.send("GET /health HTTP/1.1\r\nHost: a\r\n\r\n"));
        const auto next = connection.readResponse();
        ASSERT_TRUE(next) << "the connection did not carry a next request";
        EXPECT_EQ(next->body, kHealthOk);
    }
}

const std::string kChunked = "Transfer-Encoding: chunked\r\n";

INSTANTIATE_TEST_SUITE_P(
    Rows, ServingTable,
    ::testing::Values(
        // A chunk-size line up to its limit is read; one byte more makes the
        // body unreadable, which closes the connection whatever the route.
        Row{"ChunkLineAtLimit",
            "POST /run HTTP/1.1\r\nHost: a\r\n" + kChunked + "\r\n" + chunkLine(2, kChunkLineLimit) + "{}\r\n0\r\n\r\n",
            "HTTP/1.1 400 Bad Request", std::nullopt, false, kCheckIdRequired},
        Row{"ChunkLineOverLimit",
            "POST /run HTTP/1.1\r\nHost: a\r\n" + kChunked + "\r\n" + chunkLine(2, kChunkLineLimit + 1) + "{}\r\n0\r\n\r\n",
            "HTTP/1.1 400 Bad Request", "close", true, kInvalidJson},
        Row{"ChunkLineOverLimitOnAnotherRoute",
            "POST /health HTTP/1.1\r\nHost: a\r\n" + kChunked + "\r\n" + chunkLine(2, kChunkLineLimit + 1) + "{}\r\n0\r\n\r\n",
            "HTTP/1.1 405 Method Not Allowed", "close", true, kMethodNotAllowed},
        Row{"TrailerAtLimit", "POST /run HTTP/1.1\r\nHost: a\r\n" + kChunked + "\r\n0\r\n" + trailer(kHeadLimit),
            "HTTP/1.1 400 Bad Request", std::nullopt, false, kInvalidJson},
        Row{"TrailerOverLimit", "POST /run HTTP/1.1\r\nHost: a\r\n" + kChunked + "\r\n0\r\n" + trailer(kHeadLimit + 1),
            "HTTP/1.1 400 Bad Request", "close", true, kInvalidJson},
        Row{"TrailerOverLimitOnAnotherRoute",
            "POST /health HTTP/1.1\r\nHost: a\r\n" + kChunked + "\r\n0\r\n" + trailer(kHeadLimit + 1),
            "HTTP/1.1 405 Method Not Allowed", "close", true, kMethodNotAllowed},

        // Persistence comes from the Connection fields alone; a value that is
        // not one of the two tokens is nothing, never an error.
        Row{"ProxyConnectionIsNotConnection", "GET /health HTTP/1.0\r\nProxy-Connection: keep-alive\r\n\r\n",
            "HTTP/1.0 200 OK", std::nullopt, true, kHealthOk},
        Row{"CloseWithSemicolon", "GET /health HTTP/1.1\r\nHost: a\r\nConnection: close;\r\n\r\n", "HTTP/1.1 200 OK",
            std::nullopt, false, kHealthOk},
        Row{"QuotedClose", "GET /health HTTP/1.1\r\nHost: a\r\nConnection: \"close\"\r\n\r\n", "HTTP/1.1 200 OK",
            std::nullopt, false},
        Row{"EmptyConnection", "GET /health HTTP/1.1\r\nHost: a\r\nConnection:\r\n\r\n", "HTTP/1.1 200 OK",
            std::nullopt, false},
        Row{"CloseAmongTokensAnyCase", "GET /health HTTP/1.1\r\nHost: a\r\nConnection: foo,\t CLOSE ,bar\r\n\r\n",
            "HTTP/1.1 200 OK", "close", true},
        Row{"CloseInASecondField",
            "GET /health HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n",
            "HTTP/1.1 200 OK", "close", true},
        Row{"KeepAliveInASecondField10",
            "GET /health HTTP/1.0\r\nConnection: upgrade\r\nConnection: Keep-Alive\r\n\r\n", "HTTP/1.0 200 OK",
            "keep-alive", false},

        // HTTP/1.0 replies carry no "Connection: close" for a close the
        // client asked for.
        Row{"Plain10", "GET /health HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", std::nullopt, true, kHealthOk},
        Row{"KeepAlive10", "GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.0 200 OK", "keep-alive",
            false, kHealthOk},
        Row{"KeepAlive10ReplyOfUnknownLength",
            postRun("HTTP/1.0", "Connection: keep-alive\r\n",
                    R"({"check_id":"l","shell":"bash","script":"head -c 3000 /dev/zero | tr '\\0' x","timeout_seconds":10})"),
            "HTTP/1.0 200 OK", std::nullopt, true},
        Row{"KeepAlive10WithClose", "GET /health HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n", "HTTP/1.0 200 OK",
            std::nullopt, true},

        // What the handler left after the JSON value is the unread part.
        Row{"UnreadAfterValueAtLimit", postRun("HTTP/1.1", "", "{}" + std::string(kDiscardLimit, ' ')),
            "HTTP/1.1 400 Bad Request", std::nullopt, false, kCheckIdRequired},
        // Announced and never sent: the reply comes without them being read.
        Row{"UnreadAfterValueOverLimit",
            "POST /run HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(2 + kDiscardLimit + 1) + "\r\n\r\n{}",
            "HTTP/1.1 400 Bad Request", "close", true, kCheckIdRequired},
        // An HTTP/1.0 client that asked for keep-alive is told when the
        // server closes for what the handler left.
        Row{"UnreadOverLimit10",
            "GET /health HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: " + std::to_string(kDiscardLimit + 1) +
                "\r\n\r\n" + std::string(kDiscardLimit + 1, 'b'),
            "HTTP/1.0 200 OK", "close", true, kHealthOk},
        Row{"UnreadAtLimit10",
            "GET /health HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: " + std::to_string(kDiscardLimit) +
                "\r\n\r\n" + std::string(kDiscardLimit, 'b'),
            "HTTP/1.0 200 OK", "keep-alive", false, kHealthOk},
        // A failed body counts from the piece it failed in: all of it here,
        // whatever the reads (see AFailedRunBodyClosesWhateverTheSplit).
        Row{"FailedRunBodyOverLimit", postRun("HTTP/1.1", "", "x" + std::string(299'999, 'a')),
            "HTTP/1.1 400 Bad Request", "close", true, kInvalidJson},
        Row{"FailedRunBodyAtLimit", postRun("HTTP/1.1", "", "x" + std::string(kDiscardLimit - 1, 'a')),
            "HTTP/1.1 400 Bad Request", std::nullopt, false, kInvalidJson},
        // A chunk announced beyond the limit is more than the limit left,
        // known at once: its bytes are not waited for.
        Row{"ChunkAnnouncedOverLimit", "GET /health HTTP/1.1\r\nHost: a\r\n" + kChunked + "\r\n989680\r\nx",
            "HTTP/1.1 200 OK", "close", true, kHealthOk},
        Row{"ChunkAnnouncedJustOverLimit",
            "GET /health HTTP/1.1\r\nHost: a\r\n" + kChunked + "\r\n" + hex(kDiscardLimit + 1) + "\r\nx",
            "HTTP/1.1 200 OK", "close", true, kHealthOk},
        // The largest size after a chunk already dropped: still over the
        // limit, not wrapped round to a size that seems to fit.
        Row{"ChunkAnnouncedLargestAfterADroppedChunk",
            "GET /health HTTP/1.1\r\nHost: a\r\n" + kChunked + "\r\n1\r\nx\r\nFFFFFFFFFFFFFFFF\r\n",
            "HTTP/1.1 200 OK", "close", true, kHealthOk},
        Row{"ChunkAtLimit",
            "GET /health HTTP/1.1\r\nHost: a\r\n" + kChunked + "\r\n" + hex(kDiscardLimit) + "\r\n" +
                std::string(kDiscardLimit, 'c') + "\r\n0\r\n\r\n",
            "HTTP/1.1 200 OK", std::nullopt, false, kHealthOk},
        // Bytes the handler took after the value and left unused are unread
        // like those it never took: with them, the chunks after the first are
        // over the limit, though those chunks alone are within it.
        Row{"UnusedTailAndLaterChunksOverLimit",
            "POST /run HTTP/1.1\r\nHost: a\r\n" + kChunked + "\r\n" + hex(2 + 1'000) + "\r\n{}" +
                std::string(1'000, ' ') + "\r\n" + chunks(kDiscardLimit - 500, 65'536, ' ') + "0\r\n\r\n",
            "HTTP/1.1 400 Bad Request", "close", true, kCheckIdRequired},
        Row{"ChunkAnnouncedOverLimitAfterAValue",
            "POST /run HTTP/1.1\r\nHost: a\r\n" + kChunked + "\r\n989680\r\n{}", "HTTP/1.1 400 Bad Request",
            "close", true, kCheckIdRequired},
        // Chunked coding on HTTP/1.0: read and answered, then the connection
        // ends, without an offer to keep it.
        Row{"Chunked10", "GET /health HTTP/1.0\r\nConnection: keep-alive\r\n" + kChunked + "\r\n5\r\nhello\r\n0\r\n\r\n",
            "HTTP/1.0 200 OK", "close", true, kHealthOk},
        Row{"Chunked10BodyRead", "POST /run HTTP/1.0\r\nConnection: keep-alive\r\n" + kChunked + "\r\n2\r\n{}\r\n0\r\n\r\n",
            "HTTP/1.0 400 Bad Request", "close", true, kCheckIdRequired},
        Row{"ContinueBodyReadToItsEnd",
            "POST /run HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n",
            "HTTP/1.1 400 Bad Request", std::nullopt, false, kCheckIdRequired, "{}"},
        Row{"ContinueBodyWithOneByteUnread",
            "POST /run HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n",
            "HTTP/1.1 400 Bad Request", "close", true, kCheckIdRequired, "{} "},

        // Any coding but chunked is not implemented, wherever a length stands.
        Row{"CodingBeforeLength",
            "POST /run HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\nContent-Length: 2\r\n\r\n{}",
            "HTTP/1.1 501 Not Implemented", "close", true, "Unsupported transfer encoding"},
        Row{"CodingAfterLength",
            "POST /run HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\nTransfer-Encoding: gzip, chunked\r\n\r\n{}",
            "HTTP/1.1 501 Not Implemented", "close", true, "Unsupported transfer encoding"},
        Row{"ChunkedBesideLength",
            "POST /run HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n{}",
            "HTTP/1.1 400 Bad Request", "close", true, "400 Bad Request"},

        // Empty lines before a request line are skipped.
        Row{"CrlfAfterABody", postRun("HTTP/1.1", "", "{}") + "\r\n", "HTTP/1.1 400 Bad Request", std::nullopt, false,
            kCheckIdRequired},
        Row{"CrlfsBeforeTheFirstRequest", "\r\n\r\nGET /health HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 200 OK",
            std::nullopt, false, kHealthOk}),
    [](const auto& info) { return std::string(info.param.name); });

// The same failing body in one write, and cut where the handler's reads
// would otherwise see it differently: every way, the rule for more than the
// limit left unread.
TEST_F(Agent, AFailedRunBodyClosesWhateverTheSplit) {
    const std::string request = postRun("HTTP/1.1", "", "x" + std::string(299'999, 'a'));
    const std::size_t body = request.size() - 300'000;
    const std::vector<std::vector<std::size_t>> cuts = {{}, {body, body + 1}, {body + 1}, {body + 70'000}};
    for (const auto& cut : cuts) {
        RawConnection connection(port_);
        std::size_t from = 0;
        for (const std::size_t to : cut) {
            ASSERT_TRUE(connection.send(std::string_view(request).substr(from, to - from)));
            from = to;
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_TRUE(connection.send(std::string_view(request).substr(from)));
        const auto reply = connection.readResponse();
        ASSERT_TRUE(reply) << cut.size() << " cuts";
        EXPECT_EQ(reply->statusLine, "HTTP/1.1 400 Bad Request");
        EXPECT_EQ(reply->body, kInvalidJson);
        EXPECT_EQ(reply->value("connection"), "close") << cut.size() << " cuts";
        EXPECT_TRUE(connection.peerClosed());
    }
}

TEST_F(Agent, EmptyLinesCountAgainstTheHeadLimit) {
    const std::string request = "GET /health HTTP/1.1\r\nHost: a\r\n\r\n";
    for (const bool fits : {true, false}) {
        const std::size_t lines = (kHeadLimit - request.size()) / 2 + (fits ? 0 : 1);
        std::string bytes;
        for (std::size_t i = 0; i < lines; ++i) bytes += "\r\n";
        RawConnection connection(port_);
        ASSERT_TRUE(connection.send(bytes + request));
        const auto reply = connection.readResponse();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->statusLine, fits ? "HTTP/1.1 200 OK" : "HTTP/1.1 431 Request Header Fields Too Large");
    }
}

// A head that has reached the limit exactly, its last line unfinished, is
// not refused yet: the client's end of sending, not the size, decides it.
TEST_F(Agent, AnUnfinishedHeadAtTheLimitIsWaitedFor) {
    const std::string start = "GET /health HTTP/1.1\r\nHost: a\r\nX: ";
    RawConnection connection(port_);
    ASSERT_TRUE(connection.send(start + std::string(kHeadLimit - start.size(), 'v')));
    connection.shutdownSend();
    const auto reply = connection.readResponse();
    ASSERT_TRUE(reply) << "no reply";
    EXPECT_EQ(reply->statusLine, "HTTP/1.1 400 Bad Request");
}

long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long value = -1;
    while (status >> key) {
        if (key == "VmRSS:") {
            status >> value;
            break;
        }
        status.ignore(4096, '\n');
    }
    return value;
}

// Several MiB of chunk extension or of trailer: the agent answers as soon as
// the limit is passed, holds none of it, and closes.
TEST_F(Agent, EndlessChunkLineOrTrailerIsNotBuffered) {
    const struct {
        const char* name;
        std::string start;
        char filler;
        std::size_t limit;
    } cases[] = {
        {"extension", "1;a=", 'b', kChunkLineLimit},
        {"trailer", "0\r\nX-Pad:", 't', kHeadLimit},
    };
    for (const auto& c : cases) {
        // The same path once with little to send, so that what serving it
        // costs at all (buffers, and under the sanitizers their shadows) is
        // counted before the measure starts.
        {
            RawConnection warm(port_);
            ASSERT_TRUE(warm.send("POST /health HTTP/1.1\r\nHost: a\r\n" + kChunked + "\r\n" + c.start +
                                  std::string(c.limit + 1, c.filler)));
            ASSERT_TRUE(warm.readResponse()) << c.name;
        }
        const long before = residentKiB(agent_->pid());
        RawConnection connection(port_, std::chrono::seconds(3));
        ASSERT_TRUE(connection.send("POST /health HTTP/1.1\r\nHost: a\r\n" + kChunked + "\r\n" + c.start));
        const std::string filler(64 << 10, c.filler);
        std::size_t sent = 0;
        while (sent <= c.limit && connection.send(filler)) sent += filler.size();
        // Answered without any more of it.
        const auto reply = connection.readResponse();
        ASSERT_TRUE(reply) << c.name;
        EXPECT_EQ(reply->statusLine, "HTTP/1.1 405 Method Not Allowed") << c.name;
        EXPECT_EQ(reply->value("connection"), "close") << c.name;
        // Whatever more comes is not kept.
        while (sent < (8u << 20) && connection.send(filler)) sent += filler.size();
        EXPECT_TRUE(connection.peerClosed()) << c.name;
        EXPECT_LT(residentKiB(agent_->pid()) - before, 4 * 1024) << c.name << " after " << sent << " bytes";
    }
}

}  // namespace
}  // namespace qelva::testing
