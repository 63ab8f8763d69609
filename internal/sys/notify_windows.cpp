#include "internal/sys/notify.h"

namespace qelva::sys {

// The Service Control Manager learns that the service runs from the service
// glue (service_windows.cpp); a console start has no one to tell.
Status NotifyReady() { return std::nullopt; }

}  // namespace qelva::sys
