#include "internal/sys/notify.h"

namespace qelva::sys {

// The Service Control Manager learns that the service runs from the service
// glue (service_windows.cpp); a console start has no one to tell.
Result<> NotifyReady() { return {}; }

}  // namespace qelva::sys
