#include "internal/sys/calendar.h"

namespace qelva::sys {

std::tm LocalTime(std::time_t when) {
    std::tm local{};
    // The CRT's thread-safe form (its arguments in the other order).
    localtime_s(&local, &when);
    return local;
}

}  // namespace qelva::sys
