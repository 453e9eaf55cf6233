// One request of a smart-card channel: read from the message, run against the resource manager
// for its caller, answered with the result and the op's fields (platform/scard/scard_protocol.h).
// The parsing only; the channels are the service's.
#pragma once

#include <functional>

#include "platform/client/host/syshost_protocol.h"
#include "syshost/scard_resource_manager.h"

namespace syshost {

MessageWriter ServeScardRequest(ResourceManager& manager, ScardCaller caller, MessageReader& in);
// The same, the answer handed to `reply`: at once, or for a transmit on the thread that ends it in the
// driver (`atOnce` tells which), so that no thread waits for the card.
void ServeScardRequestThen(ResourceManager& manager, ScardCaller caller, MessageReader& in,
                           std::function<void(const MessageWriter& answer, bool atOnce)> reply);

}  // namespace syshost
