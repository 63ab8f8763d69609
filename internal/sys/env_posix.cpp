#include <cstdlib>

#include "internal/sys/env.h"

namespace qelva::sys {

std::string Getenv(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    return value ? std::string(value) : std::string();
}

}  // namespace qelva::sys
