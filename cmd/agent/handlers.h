#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/api/types.h"
#include "internal/http/message.h"
#include "internal/http/router.h"
#include "internal/json/writer.h"
#include "internal/runner/containment.h"
#include "internal/runner/run_slots.h"
#include "cmd/agent/metrics.h"
#include "internal/text/sha256.h"

namespace qelva::agent {

class ScriptList;

// Sends `body` (one compact JSON document) as a reply of type
// application/json with a line feed after it; a failed write is only logged.
boost::asio::awaitable<void> sendJSON(http::ResponseWriter& writer, int status, std::string body);

// Writes one complete JSON reply. The document is built in memory first, so a
// payload never goes out in part because of its encoding.
template <class Payload>
boost::asio::awaitable<void> writeJSON(http::ResponseWriter& writer, int status, const Payload& payload) {
    using api::appendJSON;
    using json::appendJSON;
    std::string body;
    appendJSON(body, payload);
    return sendJSON(writer, status, std::move(body));
}

boost::asio::awaitable<void> handleHealth(http::ResponseWriter& writer, http::Request& request);

// Reads a run request from the body, validates it, runs it and answers with
// the run's response; unreadable or invalid requests get an error reply.
boost::asio::awaitable<void> handleRun(http::ResponseWriter& writer, http::Request& request);

// What the handlers do beyond the contract, set once at start-up.
struct Options {
    // One log line per run, written when the run has ended and before its
    // reply goes out (runLogLine).
    bool logRuns = false;
    // What every run obeys; by default the contract's own runs.
    runner::Containment containment;
    // A request asking a longer timeout is refused.
    std::optional<std::int64_t> maxTimeoutSeconds;
    // Only the scripts it lists run; none: every script.
    std::shared_ptr<ScriptList> scripts;
    // Scripts running at once; none: no bound.
    std::shared_ptr<runner::RunSlots> slots;
    // Runs counted and GET /metrics served; none: no such route.
    std::shared_ptr<Metrics> metrics;
};

// Who called, as a log line names the caller: "peer=ADDRESS:PORT", and on a
// connection with a client certificate ` client="CN=..." client_sha256=HEX`.
std::string callerFields(std::string_view peer, const http::ClientIdentity* client);

// The run log's line for one run: who asked, what ran, how it ended.
std::string runLogLine(std::string_view peer, const api::RunRequest& request, const api::RunResponse& response,
                       std::chrono::steady_clock::duration took, const http::ClientIdentity* client = nullptr);

// The line logged for a script the list refused: who asked, for which check,
// and the hash an operator would add to allow it.
std::string refusedLogLine(std::string_view peer, const api::RunRequest& request,
                           const text::Sha256Digest& digest, const http::ClientIdentity* client = nullptr);

// The agent's route table.
void registerRoutes(http::Router& router, Options options = {});

}  // namespace qelva::agent
