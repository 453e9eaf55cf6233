// The service control manager of the host: starts a registered service by spawning its image (and
// first the services it depends on), hands controls to the service's dispatcher and keeps the
// status the service reports. The services' configuration stays in the registry, read at each
// start; the host keeps only what runs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "syshost/host.h"
#include "syshost/host_service.h"
#include "syshost/program_spawn.h"

namespace syshost {

class ServiceManager : public HostService {
public:
    ServiceManager() = default;
    // Kills the service processes still running and waits for them.
    ~ServiceManager() override;

    void Attach(Host& host) override;
    void OnPeerGone(Peer& peer) override;

    // A component of the host itself that is reported as a running service (it has no process and
    // takes no controls but interrogate), so that services may depend on it. A start request for it
    // runs `start` (it begins anew where it can, without stopping) and succeeds; without one it
    // answers that the service runs already.
    void AddBuiltIn(const std::string& name, std::function<void()> start = {});
    // Starts a service for a client of the host's own (COM activation), whoever that client is, with
    // `arguments` after its name: 0 when it runs or is starting, else the Win32 error.
    std::uint32_t StartForActivation(const std::string& name, const std::vector<std::string>& arguments);
    // The process running the service, or 0.
    pid_t ProcessOf(const std::string& name);
    // Hands SERVICE_CONTROL_POWEREVENT with `eventType` to every running service that accepts it;
    // `done` runs on the loop once each has answered or its time is up.
    void BroadcastPowerEvent(std::uint32_t eventType, std::function<void()> done);
    // Told the service's name when a service stops, or a start for activation fails.
    void SetStopListener(std::function<void(const std::string& name)> listener) { stopListener_ = std::move(listener); }

private:
    struct Status {
        std::uint32_t type = 0x10, state = 1, accepted = 0, exitCode = 0, specificExitCode = 0,
                      checkPoint = 0, waitHint = 0;
    };
    struct ControlCaller {
        PeerId peer = 0;
        std::uint32_t control = 0;
        Host::TimerId timer = 0;
        // A control of the host's own (power events): run instead of answering a peer.
        std::function<void()> done;
    };
    // A control as the dispatcher gets it: the code and, for power events, the event type.
    struct ControlWord {
        std::uint32_t control = 0;
        std::uint32_t eventType = 0;
    };
    struct Service {
        std::string name;  // the key name
        Status status;
        pid_t pid = 0;
        bool attached = false;
        bool builtIn = false;
        std::function<void()> builtInStart;
        Host::TimerId connectTimer = 0;
        std::vector<std::string> arguments;
        std::optional<PeerId> dispatcherWaiting;  // a ServiceWaitControl waiting for a control
        std::deque<ControlWord> controls;         // controls not yet taken by the dispatcher
        std::vector<ControlCaller> callers;       // ControlService calls waiting for the handler
    };
    struct PendingStart {
        PeerId peer = 0;
        std::string name;
        std::vector<std::string> arguments;
        std::vector<std::string> order;  // dependencies to run first, innermost first
        std::vector<std::string> tried;
        Host::TimerId timer = 0;
    };

    Service& StateOf(const std::string& keyName);
    Service* Find(const std::string& name);
    bool MayControl(const Peer& peer) const;
    // Spawns the service's image; 0 or the Win32 error.
    std::uint32_t Spawn(Service& service, const std::string& imagePath, std::vector<std::string> arguments);
    void Exited(pid_t pid, int waitStatus);
    void SetStopped(Service& service, std::uint32_t exitCode);
    void ReplyToCallers(Service& service);
    // Gives the control to the waiting dispatcher, or queues it.
    void Deliver(Service& service, ControlWord word);
    // Answers the caller (a peer, or the host's own `done`).
    void Answer(const Service& service, ControlCaller& caller);
    void EvaluatePendingStarts();
    // The dependencies of `name` in start order; 0 or the Win32 error.
    std::uint32_t DependencyOrder(const std::string& name, std::vector<std::string>& order);

    RequestResult Start(RequestContext& context);
    RequestResult Control(RequestContext& context);
    RequestResult QueryStatus(RequestContext& context);
    RequestResult AttachDispatcher(RequestContext& context);
    RequestResult SetStatus(RequestContext& context);
    RequestResult WaitControl(RequestContext& context);
    RequestResult ControlDone(RequestContext& context);

    static void PutStatus(MessageWriter& message, const Status& status);

    Host* host_ = nullptr;
    std::map<std::string, Service> services_;  // by upper-cased name
    std::vector<PendingStart> pendingStarts_;
    ProcessReapers reapers_;  // the spawned service processes
    std::function<void(const std::string&)> stopListener_;
    // Whether the manager still lives, for the kernel's power listener (looked at on the loop).
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace syshost
