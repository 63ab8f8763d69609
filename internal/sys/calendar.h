#pragma once

#include <ctime>

namespace qelva::sys {

// The broken-down local time of `when` in the host's time zone; safe to call
// from several threads at once.
std::tm LocalTime(std::time_t when);

}  // namespace qelva::sys
