// One request of a smart-card channel: read from the message, run against the resource manager
// for its caller, answered with the result and the op's fields (platform/scard/scard_protocol.h).
// The parsing only; the channels are the service's.
#pragma once

#include "platform/client/host/syshost_protocol.h"
#include "syshost/scard_resource_manager.h"

namespace syshost {

MessageWriter ServeScardRequest(ResourceManager& manager, ScardCaller caller, MessageReader& in);

}  // namespace syshost
