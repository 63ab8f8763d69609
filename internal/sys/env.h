#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qelva::sys {

// The value of an environment variable, empty when it is unset. On Windows
// names match without regard to case, as the host's own lookup does.
std::string Getenv(std::string_view name);

// As Getenv, telling a variable set to the empty value from an unset one.
std::optional<std::string> LookupEnv(std::string_view name);

}  // namespace qelva::sys
