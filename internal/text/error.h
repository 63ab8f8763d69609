#pragma once

#include <optional>
#include <string>

namespace qelva {

// A failure travels as a value carrying the text that a log line or a client
// eventually sees; nothing in the agent throws across a module boundary.
struct Error {
    std::string text;
    // The host's error number behind the text, where one is (a socket that
    // could not listen); 0 otherwise. A Windows service reports it to its
    // manager, whose event then names the cause.
    int systemCode = 0;
};

// "Nothing, or the reason it failed": the shape of most fallible operations.
using Status = std::optional<Error>;

}  // namespace qelva
