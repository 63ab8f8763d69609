// Arbitrary bytes as everything a client sends on one connection, through the
// server's request loop and the router. Besides never crashing, hanging or
// leaking, the server must answer in a way a client can read:
//   - what comes back parses as a sequence of HTTP/1.x replies, nothing after
//     a reply that ends the connection, and an HTTP/1.0 reply says "close"
//     only where the connection then ends;
//   - every handler call gives exactly one reply, and there are never more
//     replies than the input has request lines (plus one refusal);
//   - the same bytes delivered in pieces (the first four input bytes choose
//     where at most four cuts fall) give the same replies, Date values aside,
//     as in one piece;
//   - once the client has ended its sending side, the connection ends: no
//     read or wait of the server's is left waiting for ever.
// The connection runs over an in-memory stream pair on one io_context kept
// from input to input: no system call, so that an input costs the server's
// own work. That the request parser reads the same however its bytes are cut,
// at every cut, is request_parser_fuzz's to check.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/memory_stream.h"
#include "internal/http/connection.h"
#include "internal/http/router.h"

namespace {

namespace asio = boost::asio;
using namespace qelva::http;

// What the handlers saw, in order: one method per handler call.
std::vector<std::string>* calls = nullptr;

// Reads up to 8 KiB of the body and sends it back. What it takes beyond that
// in its last piece is handed back as unread, so that what the server keeps
// of the body never depends on how the bytes arrived.
asio::awaitable<void> echo(ResponseWriter& writer, Request& request) {
    constexpr std::size_t kKeep = 8192;
    std::string body;
    for (;;) {
        const Exchange::BodyPiece piece = co_await request.ReadBody();
        if (piece.error || piece.end) break;
        const std::size_t take = std::min(piece.data.size(), kKeep - body.size());
        body.append(piece.data.substr(0, take));
        if (body.size() == kKeep) {
            request.StopReading(piece.data.size() - take);
            break;
        }
    }
    (void)co_await writer.Write(body);
}

asio::awaitable<void> large(ResponseWriter& writer, Request&) {
    writer.SetHeader("Content-Type", "text/plain");
    (void)co_await writer.Write(std::string(3000, 'l'));
    (void)co_await writer.Write(std::string(10, 'm'));
}

const Handler& handler() {
    static Router* router = [] {
        auto* r = new Router;
        r->Handle("GET /health", large);
        r->Handle("POST /run", echo);
        return r;
    }();
    static const Handler recorded = [](ResponseWriter& writer, Request& request) {
        calls->push_back(request.Method());
        return router->Serve(writer, request);
    };
    return recorded;
}

std::string describe(const boost::system::error_code& ec) { return ec.message(); }

[[noreturn]] void violated(const char* property, std::string_view detail) {
    std::fprintf(stderr, "property violated: %s\n%.*s\n", property, static_cast<int>(std::min<std::size_t>(detail.size(), 2000)),
                 detail.data());
    std::abort();
}

void require(bool holds, const char* property, std::string_view detail) {
    if (!holds) violated(property, detail);
}

// Runs one connection. The input arrives in pieces ending at `ends` (the
// last one at the input's end), the server running until it has nothing left
// to do after each piece; then the client ends its sending side. What came
// back, and the handler calls, are returned.
std::string serve(std::string_view input, const std::vector<std::size_t>& ends, std::vector<std::string>& seen) {
    static asio::io_context ioc;
    ioc.restart();
    calls = &seen;
    auto [server, client] = qelva::fuzzing::memoryPair(ioc.get_executor());
    bool ended = false;
    std::exception_ptr thrown;
    // The server's real linger: the client ends its sending side at the end,
    // so a draining server sees the end at once.
    asio::co_spawn(ioc, serveConnection(std::move(server), handler(), ServerOptions{}, &describe),
                   [&](std::exception_ptr e) {
                       ended = true;
                       thrown = e;
                   });
    std::size_t at = 0;
    for (const std::size_t end : ends) {
        if (!client.send(input.substr(at, end - at))) break;
        at = end;
        // One poll runs until no handler is ready, those that handlers post
        // included; another would only ask the reactor again.
        ioc.poll();
    }
    client.endSending();
    ioc.run();
    calls = nullptr;
    require(!thrown, "the connection throws nothing", input);
    require(ended && !client.serverWaiting(), "the connection ends once the client has ended its side", input);
    return client.received();
}

std::string withoutDates(std::string bytes) {
    for (std::size_t at = bytes.find("\r\nDate: "); at != std::string::npos; at = bytes.find("\r\nDate: ", at + 1)) {
        const std::size_t end = bytes.find("\r\n", at + 8);
        if (end == std::string::npos) break;
        bytes.replace(at + 8, end - (at + 8), "*");
    }
    return bytes;
}

std::optional<std::string_view> field(std::string_view head, std::string_view name) {
    for (std::size_t at = head.find("\r\n"); at != std::string_view::npos && at + 2 < head.size();) {
        const std::size_t end = head.find("\r\n", at + 2);
        const std::string_view line = head.substr(at + 2, end - at - 2);
        if (line.size() > name.size() + 1 && equalsIgnoringCase(line.substr(0, name.size()), name) &&
            line[name.size()] == ':') {
            return line.substr(name.size() + 2);
        }
        at = end;
    }
    return std::nullopt;
}

std::size_t number(std::string_view digits, int base) {
    return std::strtoull(std::string(digits).c_str(), nullptr, base);
}

// Reads what came back as replies and checks them against the handler calls.
void checkReplies(std::string_view bytes, const std::vector<std::string>& seen, std::size_t requestLines) {
    std::size_t handled = 0, finals = 0;
    bool ended = false;
    while (!bytes.empty()) {
        require(!ended, "nothing after a reply that ends the connection", bytes);
        const std::size_t headEnd = bytes.find("\r\n\r\n");
        require(headEnd != std::string_view::npos, "a reply has a complete head", bytes);
        const std::string_view head = bytes.substr(0, headEnd + 2);
        bytes.remove_prefix(headEnd + 4);
        const bool v10 = head.starts_with("HTTP/1.0 ");
        require((v10 || head.starts_with("HTTP/1.1 ")) && head.size() > 13 && head[12] == ' ', "an HTTP/1.x status line",
                head);
        const int status = std::atoi(std::string(head.substr(9, 3)).c_str());
        require(status >= 100 && status <= 599, "a three-digit status", head);
        if (status == 100) {
            require(head == "HTTP/1.1 100 Continue\r\n", "the interim reply as sent", head);
            continue;
        }
        ++finals;
        const auto connection = field(head, "Connection");
        // An HTTP/1.0 reply says close only where the server ends a connection
        // the client asked to keep (too much left unread, an unreadable body,
        // chunked coding, 417); whichever way, the connection then ends, as
        // `ended` below holds it to.
        require(!v10 || !connection || *connection == "close" || *connection == "keep-alive",
                "an HTTP/1.0 reply says close, keep-alive or nothing", head);
        // Fixed replies carry no Date and end the connection; so does 417.
        const bool fixed = !field(head, "Date");
        const bool byHandler = !fixed && status != 417;
        bool noBody = false;
        if (byHandler) {
            require(handled < seen.size(), "every handler reply answers a handler call", head);
            noBody = seen[handled++] == "HEAD";
        }
        ended = fixed || status == 417 || connection == "close" || (v10 && connection != "keep-alive");
        if (noBody) continue;
        if (const auto length = field(head, "Content-Length")) {
            const std::size_t n = number(*length, 10);
            require(bytes.size() >= n, "the whole body announced", head);
            bytes.remove_prefix(n);
        } else if (field(head, "Transfer-Encoding") == "chunked") {
            for (;;) {
                const std::size_t lineEnd = bytes.find("\r\n");
                require(lineEnd != std::string_view::npos, "a complete chunk line", bytes);
                const std::size_t size = number(bytes.substr(0, lineEnd), 16);
                require(bytes.size() >= lineEnd + 2 + size + 2 &&
                            bytes.substr(lineEnd + 2 + size, 2) == "\r\n",
                        "a complete chunk", bytes);
                bytes.remove_prefix(lineEnd + 2 + size + 2);
                if (size == 0) break;
            }
        } else {
            require(ended, "a body without length ends the connection", head);
            bytes = {};
        }
    }
    require(handled == seen.size(), "every handler call gives a reply", std::to_string(seen.size()));
    require(finals <= requestLines + 1, "no more replies than requests", std::to_string(finals));
}

std::size_t countOf(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return -1;
    // Piece sizes from 1 byte to 1 KiB: small enough to cut a head, a chunk
    // line or a body anywhere. Three cuts fall after the first pieces of
    // these sizes, where the first request's head and body are; the fourth
    // the last size before the end, where the last request is cut short or
    // its body runs into the limits.
    const std::size_t scale = 1 + (data[0] & 0x3F);
    const std::size_t sizes[] = {(1 + data[1] % 16u) * scale, (1 + data[2] % 16u) * scale,
                                 (1 + data[3] % 16u) * scale};
    const std::string_view input(reinterpret_cast<const char*>(data) + 4, size - 4);
    std::vector<std::size_t> ends;
    std::size_t at = 0;
    for (const std::size_t n : sizes) {
        at += n;
        if (at >= input.size()) break;
        ends.push_back(at);
    }
    if (input.size() > sizes[2] && input.size() - sizes[2] > (ends.empty() ? 0 : ends.back())) {
        ends.push_back(input.size() - sizes[2]);
    }
    ends.push_back(input.size());

    std::vector<std::string> wholeCalls, pieceCalls;
    const std::string whole = serve(input, {input.size()}, wholeCalls);
    checkReplies(whole, wholeCalls, countOf(input, "HTTP/"));
    if (ends.size() == 1) return 0;
    const std::string pieces = serve(input, ends, pieceCalls);
    // Date values aside: the two runs may straddle a second.
    if ((whole != pieces && withoutDates(whole) != withoutDates(pieces)) || wholeCalls != pieceCalls) {
        violated("the same replies whatever the pieces", withoutDates(whole) + "\n----\n" + withoutDates(pieces));
    }
    return 0;
}
