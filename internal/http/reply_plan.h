#pragma once

// What a reply says about its connection and what becomes of the connection
// after it, decided from what is known when the reply's head is about to be
// written. A pure function, so that every rule is a row of a table test; the
// connection loop only carries the plan out.

#include <cstdint>
#include <optional>

namespace qelva::http {

// What the server reads and drops of a body that the handler left unread
// before it gives up on keeping the connection.
inline constexpr std::uint64_t kMaxDiscard = 262'144;

// What is left of the request body when the reply starts.
enum class BodyLeft : std::uint8_t {
    None,        // there was none, or the handler read it to its end
    Some,        // part of it is unread
    Unreadable,  // it cannot be read to its end: malformed, or cut short
};

struct ReplyFacts {
    int version = 11;  // of the request: 10 or 11
    // Tokens of the request's Connection fields.
    bool closeToken = false;
    bool keepAliveToken = false;
    // The reply's length goes out in Content-Length (or it has no body).
    bool lengthKnown = true;
    // The handler, or the server for it, ends the connection after this reply.
    bool handlerCloses = false;
    // The request had a body and "Expect: 100-continue".
    bool continueAsked = false;
    // The request's body came in chunked coding.
    bool chunked = false;
    BodyLeft body = BodyLeft::None;
    // With Some: how many bytes are unread at the least; exactly that many
    // for a body framed by Content-Length, while of a chunked body only the
    // rest of the chunk being read is known before it has been read.
    std::uint64_t unread = 0;
    // With Some, once the server has tried: whether the rest was read and
    // dropped to its end within kMaxDiscard.
    std::optional<bool> discarded;
};

enum class ConnectionField : std::uint8_t { None, Close, KeepAlive };

enum class After : std::uint8_t {
    Keep,     // wait for the next request
    Discard,  // read and drop the rest of the body, then ask again
    Close,    // close once the reply is out, reading nothing more
};

struct ReplyPlan {
    ConnectionField field = ConnectionField::None;
    After after = After::Keep;

    bool operator==(const ReplyPlan&) const = default;
};

ReplyPlan planReply(const ReplyFacts& facts);

}  // namespace qelva::http
