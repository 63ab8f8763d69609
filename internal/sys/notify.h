#pragma once

// Telling the host's service manager that the agent is ready. systemd starts
// a unit of Type=notify and waits for the datagram "READY=1" on the socket
// named by $NOTIFY_SOCKET, so a port that cannot be taken shows as a failed
// start instead of a started service that dies. Started any other way (a
// console, another service manager) the variable is unset and nothing is sent.

#include "internal/error/error.h"

namespace qelva::sys {

// Sends "READY=1" to $NOTIFY_SOCKET: a file system path, or an abstract
// socket name written with a leading '@'. Nothing when the variable is unset
// or empty; an error only when it is set and the datagram could not be sent,
// its text naming the socket. On hosts without such a manager, always nothing.
Result<> NotifyReady();

}  // namespace qelva::sys
