#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/text/error.h"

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

    friend bool operator==(const RunResponse&, const RunResponse&) = default;
};

inline constexpr std::string_view kCheckIDRequired = "check_id is required";
inline constexpr std::string_view kShellRequired = "shell is required";
inline constexpr std::string_view kScriptRequired = "script is required";
inline constexpr std::string_view kTimeoutNotPositive = "timeout_seconds must be greater than zero";

// Checks a request before it is run; the first failing check decides the
// message. The shell's name is not checked against the known shells: the
// runner answers an unknown one with a response of its own.
Status Validate(const RunRequest& r);

// The response as a compact JSON object, every key present and in field order.
void appendJSON(std::string& out, const RunResponse& r);

}  // namespace qelva::api
