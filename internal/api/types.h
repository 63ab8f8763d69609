#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/error/error.h"

// The run protocol: what the controller asks for and what the agent answers.
// Texts are byte strings of any length; nothing here limits them.

namespace qelva::api {

struct RunRequest {
    std::string CheckID;
    std::string Shell;
    std::string Script;
    std::int64_t TimeoutSeconds = 0;

    friend bool operator==(const RunRequest&, const RunRequest&) = default;
};

struct RunResponse {
    std::string CheckID;
    std::string Status;
    std::string Stdout;
    std::string Stderr;
    std::int64_t ExitCode = 0;
    // Bytes of each stream read past the agent's output limit and not kept.
    // Written as "stdout_dropped" and "stderr_dropped" after the contract's
    // keys, and only when not zero: without the limit, or when everything
    // was kept, the reply is exactly the contract's.
    std::uint64_t StdoutDropped = 0;
    std::uint64_t StderrDropped = 0;

    friend bool operator==(const RunResponse&, const RunResponse&) = default;
};

inline constexpr std::string_view kCheckIDRequired = "check_id is required";
inline constexpr std::string_view kShellRequired = "shell is required";
inline constexpr std::string_view kScriptRequired = "script is required";
inline constexpr std::string_view kTimeoutNotPositive = "timeout_seconds must be greater than zero";

// Checks a request before it is run; the first failing check decides the
// message. The shell's name is not checked against the known shells: the
// runner answers an unknown one with a response of its own.
Result<> Validate(const RunRequest& r);

// The four checks, then, when a bound is given, a timeout above it:
// "timeout_seconds must be at most S".
Result<> Validate(const RunRequest& r, std::optional<std::int64_t> maxTimeoutSeconds);

// The response as a compact JSON object, every key of the contract present
// and in field order, then the dropped counts that are not zero.
void appendJSON(std::string& out, const RunResponse& r);

}  // namespace qelva::api
