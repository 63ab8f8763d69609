#include "internal/sys/calendar.h"

namespace qelva::sys {

std::tm LocalTime(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    return local;
}

}  // namespace qelva::sys
