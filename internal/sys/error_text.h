#pragma once

#include <string>

namespace qelva::sys {

// The operating system's text for an error code, first letter lower-cased,
// as it reads inside a longer message ("bind: address already in use").
std::string ErrorText(int code);

}  // namespace qelva::sys
