#pragma once

#include <string_view>

namespace qelva::sys {

// Writes all of `bytes` to the process's standard error as they are: no
// buffering and no line-ending translation. Callers serialise whole lines.
// Failures are dropped: there is nowhere left to report them.
void WriteStandardError(std::string_view bytes);

}  // namespace qelva::sys
