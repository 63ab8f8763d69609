#pragma once

#include <string>
#include <variant>

#include "internal/http/server.h"
#include "internal/error/error.h"

namespace qelva::agent {

// Who may call the agent, from its settings: QELVA_AGENT_ADDRESS,
// QELVA_AGENT_ALLOW and the QELVA_AGENT_TLS_ ones, each off when unset or
// empty. Read once, at start-up; a bad value is the fatal start-up line.
std::variant<http::Access, Error> ReadAccess();

// The listen address as the start-up line shows it: ":" + port, with the
// listen address in front when one is set.
std::string ListenAddressText(const http::Access& access, const std::string& portAddress);

}  // namespace qelva::agent
