// Local COM in the host: the table of class objects servers registered, the activation of a class
// nobody serves yet (its service started through the service control manager, else its
// LocalServer32 program spawned with "-Embedding", the wait bounded), and the connection of its
// own that each client gets to a server: the host makes the pair, hands the server its end with
// the client's credentials as the client's connection showed them, and gives the client the other.
// Calls never pass through here. Reported as the running built-in service "RpcSs". Not the
// library's side (platform/com).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/base/unique_fd.h"
#include "syshost/host.h"
#include "syshost/host_service.h"
#include "syshost/program_spawn.h"

namespace syshost {

class ComService : public HostService {
public:
    ComService();
    // Kills the servers it started that still run, and waits for them.
    ~ComService() override;

    void Attach(Host& host) override;
    void OnPeerGone(Peer& peer) override;

private:
    struct Registration {
        std::string clsid;
        std::uint32_t flags = 0;
        PeerId server = 0;  // the server's main connection
        pid_t pid = 0;
        uid_t uid = 0;
    };
    struct Server {
        platform::UniqueFd channel;  // the host's end of the server's activation channel
        uid_t uid = 0;
    };
    struct Waiter {
        PeerId peer = 0;
        pid_t pid = 0;
        uid_t uid = 0;
    };
    struct Activation {
        std::vector<Waiter> waiters;
        Host::TimerId timer = 0;
        pid_t spawned = 0;
        std::string service;  // the service started for it
    };
    struct Session {
        pid_t client = 0;
        uid_t uid = 0;
    };

    RequestResult Register(RequestContext& context);
    RequestResult Revoke(RequestContext& context);
    RequestResult GetClassObject(RequestContext& context);
    RequestResult SessionClosed(RequestContext& context);

    // A registration this client may be connected to, or null.
    const Registration* Usable(const std::string& clsid, uid_t clientUid) const;
    // Makes the connection and hands the server its end; the reply for the client (an HRESULT error
    // when the server cannot take it).
    Reply Connect(const Registration& registration, const Waiter& waiter);
    // Starts the class's server; 0 or an HRESULT.
    // `user`: whose request started it, who pays for its lines in the log.
    std::uint32_t Activate(const std::string& clsid, Activation& activation, uid_t user);
    void Fail(const std::string& clsid, std::uint32_t hr);
    void ServeWaiters(const std::string& clsid);
    void Exited(pid_t pid);
    void DropSession(std::uint64_t id);

    Host* host_ = nullptr;
    std::int64_t activationMs_;
    std::map<std::uint32_t, Registration> registrations_;  // by cookie
    std::map<PeerId, Server> servers_;
    std::map<std::string, Activation> activations_;  // by clsid text
    std::map<std::uint64_t, Session> sessions_;
    std::uint32_t nextCookie_ = 1;
    std::uint64_t nextSession_ = 1;

    ProcessReapers reapers_;  // the servers it started
};

}  // namespace syshost
