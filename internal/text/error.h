#pragma once

#include <optional>
#include <string>

namespace qelva {

// A failure travels as a value carrying the text that a log line or a client
// eventually sees; nothing in the agent throws across a module boundary.
struct Error {
    std::string text;
};

// "Nothing, or the reason it failed": the shape of most fallible operations.
using Status = std::optional<Error>;

}  // namespace qelva
