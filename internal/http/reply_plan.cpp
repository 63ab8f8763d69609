#include "internal/http/reply_plan.h"

namespace qelva::http {

ReplyPlan planReply(const ReplyFacts& facts) {
    // Closes the server decides, whatever the client asked for. A client told
    // to wait for "100 Continue" may or may not send the body it announced,
    // so unread bytes can never be told from the next request. An HTTP/1.0
    // client that sends a chunked body may not know the coding, and a peer in
    // between may have read the body some other way (RFC 9112, 6.1): where
    // the next request starts is not certain.
    bool refused = facts.handlerCloses || facts.body == BodyLeft::Unreadable ||
                   (facts.continueAsked && facts.body != BodyLeft::None) || (facts.version == 10 && facts.chunked);
    // Closes the request itself or the reply's framing calls for.
    bool ends = facts.closeToken;
    if (facts.version == 10) {
        // Without a length, the end of the connection is what ends the body.
        ends = ends || !facts.keepAliveToken || !facts.lengthKnown;
    }

    ReplyPlan plan;
    // Reading what is left of the body only serves a next request; on a
    // connection that closes anyway it could wait for ever on a client that
    // holds its body back until it sees the reply.
    if (!refused && !ends && facts.body == BodyLeft::Some) {
        if (facts.unread > kMaxDiscard) {
            refused = true;
        } else if (!facts.discarded) {
            plan.after = After::Discard;
        } else {
            refused = !*facts.discarded;
        }
    }
    const bool close = refused || ends;
    if (close) plan.after = After::Close;

    if (facts.version == 10) {
        // An HTTP/1.0 client that asked to keep the connection is told when
        // it is not kept; one that did not ask needs no word.
        if (!close) plan.field = ConnectionField::KeepAlive;
        else if (!ends) plan.field = ConnectionField::Close;
    } else if (close) {
        plan.field = ConnectionField::Close;
    }
    return plan;
}

}  // namespace qelva::http
