#include "internal/http/reply_plan.h"

namespace qelva::http {

ReplyPlan planReply(const ReplyFacts& facts) {
    // A client told to wait for "100 Continue" may or may not send the body
    // it announced, so unread bytes can never be told from the next request.
    bool close = facts.handlerCloses || facts.body == BodyLeft::Unreadable ||
                 (facts.continueAsked && facts.body != BodyLeft::None);
    if (facts.version == 10) {
        // Without a length, the end of the connection is what ends the body.
        close = close || facts.closeToken || !facts.keepAliveToken || !facts.lengthKnown;
    } else {
        close = close || facts.closeToken;
    }

    ReplyPlan plan;
    // Reading what is left of the body only serves a next request; on a
    // connection that closes anyway it could wait for ever on a client that
    // holds its body back until it sees the reply.
    if (!close && facts.body == BodyLeft::Some) {
        if (facts.unread > kMaxDiscard) {
            close = true;
        } else if (!facts.discarded) {
            plan.after = After::Discard;
        } else {
            close = !*facts.discarded;
        }
    }
    if (close) plan.after = After::Close;

    if (facts.version == 10) {
        if (!close) plan.field = ConnectionField::KeepAlive;
    } else if (close) {
        plan.field = ConnectionField::Close;
    }
    return plan;
}

}  // namespace qelva::http
