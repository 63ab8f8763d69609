#include <cstdlib>

#include "internal/sys/env.h"

namespace qelva::sys {

std::optional<std::string> LookupEnv(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::string Getenv(std::string_view name) { return LookupEnv(name).value_or(std::string()); }

}  // namespace qelva::sys
