// What a request handler gets (the peer and the request's fields) and gives back (a reply with
// descriptors, or none yet: a deferred reply is sent later through Host::SendReply).
#pragma once

#include <optional>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/unique_fd.h"
#include "platform/client/host/syshost_protocol.h"
#include "syshost/peer.h"

namespace syshost {

class Host;

struct Reply {
    explicit Reply(std::uint32_t error = 0, std::uint32_t lastError = 0) : message(error, lastError) {}
    MessageWriter message;
    std::vector<int> fds;                      // sent, stay open here
    std::vector<platform::UniqueFd> ownedFds;  // sent, then closed here
};

struct RequestContext {
    Host& host;
    Peer& peer;
    MessageReader& in;
    std::vector<platform::UniqueFd>& fds;  // descriptors that came with the request
};

// A handler answers now, or returns nothing and answers later (the peer may be gone by then).
using RequestResult = std::optional<Reply>;

}  // namespace syshost
