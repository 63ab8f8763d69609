#pragma once

#include <string>

namespace qelva::sys {

// The operating system's text for an error code, as it reads inside a longer
// message ("bind: address already in use"). On POSIX hosts that is
// strerror's text with its first letter lower-cased; on Windows the system's
// message as it stands, without its trailing line break.
std::string ErrorText(int code);

}  // namespace qelva::sys
