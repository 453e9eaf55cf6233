// The registry's writes by users who may not write the root's store themselves: the host makes each
// one on its own connection, when the caller (known by its credentials) may make it. Reads never
// come here: every user reads the store directly.
#pragma once

#include <memory>
#include <string>

#include "platform/registry/store_connection.h"
#include "syshost/host.h"
#include "syshost/host_service.h"

namespace syshost {

class RegistryService : public HostService {
public:
    void Attach(Host& host) override;

private:
    RequestResult Write(RequestContext& context);
    bool Privileged(uid_t uid);
    void CheckList();

    Host* host_ = nullptr;
    std::unique_ptr<platform::registry::StoreConnection> store_;
    // What the log said last about the list of privileged users and about the store's files.
    std::string toldIgnored_;
    std::string toldStore_;
};

}  // namespace syshost
