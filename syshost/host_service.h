// A component of the host (object manager, named pipes, and later the service control manager, the
// I/O manager and the smart-card resource manager): it registers its request handlers and is told
// when a peer goes, to drop what that process held.
#pragma once

#include "syshost/peer.h"

namespace syshost {

class Host;

class HostService {
public:
    virtual ~HostService() = default;
    virtual void Attach(Host& host) = 0;
    // Called when a connection closes. For a main connection the process is gone (or detached):
    // everything it held must be released.
    virtual void OnPeerGone(Peer& peer) { (void)peer; }
};

}  // namespace syshost
