// Named pipes of the root ("\\.\pipe\<name>", one namespace for the machine, names without regard to
// case). A pipe instance is a socket pair: the server holds one end from its creation, the host keeps
// the other until a client opens the pipe and takes it. The host decides who may open which instance
// and when; the data never passes through it. Instances live as objects of the object manager.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "syshost/host.h"
#include "syshost/object_manager.h"

namespace syshost {

class PipeManager : public HostService {
public:
    void Attach(Host& host) override;

private:
    struct Waiter {
        PeerId peer;
        Host::TimerId timer;
    };
    struct PipeName {
        std::string key;
        std::uint32_t openMode = 0, pipeMode = 0, maxInstances = 0, outSize = 0, inSize = 0,
                      defaultTimeout = 0;
        AccessScope scope = AccessScope::Default;
        uid_t creatorUid = 0;
        // The client user that scope CreatorAndUser admits besides the creator.
        uid_t admittedUid = 0;
        std::vector<std::uint64_t> instances;
        std::vector<Waiter> waiters;
    };
    struct PipeInstance : KernelObject {
        ~PipeInstance() override;
        std::shared_ptr<PipeName> pipe;
        platform::UniqueFd clientEnd;
        // The server process as the host knows it; a client learns it when it opens the pipe.
        pid_t serverPid = 0;
        uid_t serverUid = 0;
        // The client that took the current connection, as the kernel named its host connection.
        pid_t clientPid = 0;
        uid_t clientUid = 0;
    };

    std::shared_ptr<PipeName> Find(const std::string& key);
    bool MakePair(const PipeName& pipe, platform::UniqueFd& server, platform::UniqueFd& client);
    // The pipe instance behind the handle the request starts with; null when it names none.
    PipeInstance* InstanceOfHandle(RequestContext& context);
    bool Listening(PipeInstance& instance);
    void WakeWaiters(PipeName& pipe);

    RequestResult Create(RequestContext& context);
    RequestResult Open(RequestContext& context);
    RequestResult Listen(RequestContext& context);
    RequestResult Disconnect(RequestContext& context);
    RequestResult Wait(RequestContext& context);
    RequestResult Client(RequestContext& context);

    Host* host_ = nullptr;
    ObjectManager* objects_ = nullptr;
    std::unordered_map<std::string, std::shared_ptr<PipeName>> pipes_;
};

}  // namespace syshost
