// The smart-card resource manager in the host: the server side of the smart-card library. Readers
// are the smart-card device interfaces drivers publish (opened here, their cards tracked with
// IOCTL_SMARTCARD_IS_PRESENT / IS_ABSENT) and the names introduced for them in the reader database.
// Each thread of a client process has a channel of its own, served by a thread here; contexts and
// card handles belong to the process that made them, and go (transactions ended, cards left as
// they are) when it goes. Not the library's side (platform/scard/winscard.cpp).
#pragma once

#include <memory>
#include <mutex>

#include "platform/kernel/io_manager.h"

#include "syshost/host.h"
#include "syshost/host_service.h"

namespace syshost {

class ResourceManager;
struct ScardChannels;

class ScardService : public HostService {
public:
    ScardService();
    ~ScardService() override;
    void Attach(Host& host) override;
    void OnPeerGone(Peer& peer) override;

private:
    RequestResult OpenChannel(RequestContext& context);
    void Shutdown();

    struct ShutdownState {
        std::mutex mutex;
        bool done = false;
    };
    Host* host_ = nullptr;
    kernel::IoManager* io_ = nullptr;
    std::shared_ptr<ResourceManager> manager_;
    std::shared_ptr<ScardChannels> channels_;
    std::shared_ptr<ShutdownState> shutdown_ = std::make_shared<ShutdownState>();
};

}  // namespace syshost
