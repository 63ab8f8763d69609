#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace qelva::log {

// Writes one line to standard error: local date and time, the message, and a
// line feed unless the message already ends with one. Safe from any thread;
// lines never interleave.
void Printf(std::string_view message);

// The exact bytes Printf writes for `message` made at local time `when`.
std::string formatLine(const std::tm& when, std::string_view message);

}  // namespace qelva::log
