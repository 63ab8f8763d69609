#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace qelva::log {

// Writes one line to standard error: local date and time, the message, and a
// line feed unless the message already ends with one. Safe from any thread;
// lines never interleave.
void Printf(std::string_view message);

// Sends each later message to `sink` instead of standard error: the message
// alone, without the time stamp or the line feed a line adds. For a
// destination that stamps its own entries (the Windows Event Log, in service
// mode). Set once at start-up, before anything else logs; calls stay
// serialised.
void SetSink(std::function<void(std::string_view message)> sink);

// The exact bytes Printf writes for `message` made at local time `when`.
std::string formatLine(const std::tm& when, std::string_view message);

}  // namespace qelva::log
