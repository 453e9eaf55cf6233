/*
 * Brings COM clients and class servers together: a server registers a class id and hands over a
 * channel, and a client asking for that class gets one end of a new socket pair whose other end is
 * sent down that channel. Without a usable registration the client waits in an activation, which
 * starts the class's service or program and ends with a registration, a failed server or a timer.
 * Server channels and sessions count against their user's descriptors until the peer goes or the
 * session closes. The tables have no lock, so work on them belongs on the host's loop.
 */
#include "syshost/com_service.h"

#include <sys/socket.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/text_case.h"
#include "platform/base/user_identity.h"
#include "platform/client/host/futex.h"
#include "platform/client/host/unix_message.h"
#include "platform/client/processes/service_database.h"
#include "platform/com/call_message.h"
#include "platform/com/com_channel.h"
#include "platform/com/com_protocol.h"
#include "platform/com/com_types.h"
#include "platform/registry/registry.h"
#include "platform/registry/scoped_key.h"
#include "syshost/program_spawn.h"
#include "syshost/service_manager.h"

extern char** environ;

namespace syshost {
namespace {

using namespace platform::com;

std::uint32_t Hr(HRESULT hr) { return static_cast<std::uint32_t>(hr); }

// A text value of HKEY_CLASSES_ROOT\<path>; nothing when the key or value is missing.
std::optional<std::string> ClassesText(const std::string& path, const char* value) {
    platform::ScopedKey key;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_QUERY_VALUE, key.Out()) != ERROR_SUCCESS)
        return std::nullopt;
    DWORD type = 0;
    std::vector<BYTE> data;
    // A value that is not text counts as missing. REG_EXPAND_SZ comes back with its variables
    // unexpanded; Activate expands them for a command line.
    if (platform::QueryRegistryValue(key.Get(), value, type, data) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return std::nullopt;
    std::string text(data.begin(), data.end());
    // Stored text may include its terminator, so it is cut at the first NUL. Without one, find
    // gives npos and the whole text stays.
    return text.substr(0, text.find('\0'));
}

bool ClassKeyExists(const std::string& clsid) {
    platform::ScopedKey key;
    return RegOpenKeyExA(HKEY_CLASSES_ROOT, ("CLSID\\" + clsid).c_str(), 0, KEY_QUERY_VALUE, key.Out()) ==
           ERROR_SUCCESS;
}

// A text value of the class's application id ("LocalService", "ServiceParameters"), or "".
std::string AppIdText(const std::string& clsid, const char* value) {
    // The class key's AppID value names a key under AppID, and the wanted value is read there. A
    // gap at either step gives "", the same as an empty value.
    auto appId = ClassesText("CLSID\\" + clsid, "AppID");
    if (!appId) return {};
    return ClassesText("AppID\\" + *appId, value).value_or("");
}

// The arguments the application id gives its service when COM starts it, split as a command line is.
std::vector<std::string> ServiceParameters(const std::string& clsid) {
    // The splitter expects a program first, so a made-up one is put in front and taken off again:
    // "-a b" is split as x.exe, -a, b and leaves -a, b.
    std::vector<std::string> arguments = platform::SplitImagePath("x.exe " + AppIdText(clsid, "ServiceParameters"));
    if (!arguments.empty()) arguments.erase(arguments.begin());
    return arguments;
}

// The service named by the class's application id, or "".
std::string LocalServiceOf(const std::string& clsid) { return AppIdText(clsid, "LocalService"); }

// The class id as the registry spells it, or "" for a text that is none.
std::string NormalClsid(const std::string& text) {
    // One spelling for each id matters because the tables compare class ids as plain strings.
    GUID guid{};
    return ParseGuid(text, guid) ? GuidText(guid) : std::string();
}

}  // namespace

ComService::ComService() {
    activationMs_ = kDefaultActivationMs;
    // atoll gives 0 for text that is no number, so "abc", "0" and "-5" keep the default, while
    // "250" sets 250 ms.
    if (const char* value = std::getenv("KAVIRA_SYSHOST_COM_ACTIVATION_MS"); value != nullptr && std::atoll(value) > 0)
        activationMs_ = std::atoll(value);
}

ComService::~ComService() { reapers_.KillAll(); }

void ComService::Attach(Host& host) {
    host_ = &host;
    host.Handle(ComRegisterClass, [this](RequestContext& c) { return Register(c); });
    host.Handle(ComRevokeClass, [this](RequestContext& c) { return Revoke(c); });
    host.Handle(ComGetClassObject, [this](RequestContext& c) { return GetClassObject(c); });
    host.Handle(ComSessionClosed, [this](RequestContext& c) { return SessionClosed(c); });
    // The service manager has to be known to the host before this call, or no stop listener is
    // set. Classes that name a service are refused while there is no manager.
    if (auto* services = host.FindService<ServiceManager>()) {
        services->AddBuiltIn(platform::kRpcServiceName);
        // A service that stops (or does not start) before it registered its class will not register it.
        // Told on the loop, after the activation that started the service has its waiter.
        services->SetStopListener([this](const std::string& name) {
            host_->Post([this, name] {
                // The ids are collected first because Fail erases from activations_, which would
                // break the loop over it.
                std::vector<std::string> failed;
                for (const auto& [clsid, activation] : activations_)
                    if (platform::EqualNoCase(activation.service, name)) failed.push_back(clsid);
                for (const auto& clsid : failed) Fail(clsid, Hr(CO_E_SERVER_EXEC_FAILURE));
            });
        });
    }
}

// Waiters belong to the connection that asked, so they go with any peer. Registrations and
// sessions go only with a process's main connection. An activation that loses its last waiter
// stays, since its server may still register.
void ComService::OnPeerGone(Peer& peer) {
    for (auto& [clsid, activation] : activations_)
        std::erase_if(activation.waiters, [&](const Waiter& w) { return w.peer == peer.id; });
    if (peer.role != Role::Main) return;
    std::erase_if(registrations_, [&](const auto& entry) { return entry.second.server == peer.id; });
    if (auto it = servers_.find(peer.id); it != servers_.end()) {
        --host_->Usage(it->second.uid).descriptors;
        servers_.erase(it);
    }
    std::vector<std::uint64_t> gone;
    for (const auto& [id, session] : sessions_)
        if (session.client == peer.pid) gone.push_back(id);
    for (std::uint64_t id : gone) DropSession(id);
}

// The one place where a session's descriptor is given back, so the count falls once per session;
// an unknown id changes nothing.
void ComService::DropSession(std::uint64_t id) {
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    --host_->Usage(it->second.uid).descriptors;
    sessions_.erase(it);
}

RequestResult ComService::Register(RequestContext& context) {
    const std::string clsid = NormalClsid(context.in.GetString());
    const std::uint32_t flags = context.in.GetU32();
    if (!context.in.Ok() || clsid.empty() || context.peer.role != Role::Main || context.fds.size() > 1)
        return Reply(Hr(E_INVALIDARG));
    // A class its AppID runs as a service is served by that service's process alone, so that no
    // other program can stand in for it.
    const std::string service = LocalServiceOf(clsid);
    if (!service.empty()) {
        auto* services = host_->FindService<ServiceManager>();
        if (services == nullptr || services->ProcessOf(service) != context.peer.pid) return Reply(Hr(E_ACCESSDENIED));
    }
    // A server's first registration must bring a channel. Later ones may leave it out and use the
    // stored one, or bring a new one that replaces it.
    Server* server = nullptr;
    if (auto it = servers_.find(context.peer.id); it != servers_.end()) server = &it->second;
    if (context.fds.size() == 1) {
        platform::UniqueFd channel = std::move(context.fds[0]);
        if (!IsChannelOf(channel.Get(), context.peer)) return Reply(Hr(E_ACCESSDENIED));
        // Only a new server is charged a descriptor. Replacing a channel leaves the count alone,
        // as OnPeerGone gives back just one.
        if (server == nullptr) {
            UserUsage& usage = host_->Usage(context.peer.uid);
            if (host_->Limited(context.peer.uid) && usage.descriptors >= host_->Options().limits.descriptors) {
                host_->NoteLimit(context.peer.uid, "descriptors");
                return Reply(Hr(HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_QUOTA)));
            }
            ++usage.descriptors;
            server = &servers_[context.peer.id];
            server->uid = context.peer.uid;
        }
        server->channel = std::move(channel);
    }
    if (server == nullptr) return Reply(Hr(E_INVALIDARG));
    const std::uint32_t cookie = nextCookie_++;
    registrations_[cookie] = Registration{clsid, flags, context.peer.id, context.peer.pid, context.peer.uid};
    // Comes after the registration is stored, because ServeWaiters finds it through Usable. The
    // waiting clients are answered before the server gets its cookie.
    ServeWaiters(clsid);
    Reply reply;
    reply.message.PutU32(cookie);
    return reply;
}

RequestResult ComService::Revoke(RequestContext& context) {
    const std::uint32_t cookie = context.in.GetU32();
    if (!context.in.Ok()) return Reply(Hr(E_INVALIDARG));
    auto it = registrations_.find(cookie);
    // A cookie held by another process gets the same answer as an unknown one.
    if (it == registrations_.end() || it->second.pid != context.peer.pid) return Reply(Hr(CO_E_OBJNOTREG));
    registrations_.erase(it);
    return Reply();
}

// Takes the first match in the table's order, so a registration of another ordinary user is passed
// over and the search goes on. The pointer leads into registrations_ and lasts only as long as its
// entry.
const ComService::Registration* ComService::Usable(const std::string& clsid, uid_t clientUid) const {
    for (const auto& [cookie, registration] : registrations_) {
        if (registration.clsid != clsid) continue;
        // A client is handed to a server of its own user, or to one of the machine's administrators:
        // never to another ordinary user's program that took the class id first.
        const uid_t uid = registration.uid;
        if (uid == clientUid || uid == 0 || uid == host_->OwnUid() || platform::IsPrivilegedUser(uid))
            return &registration;
    }
    return nullptr;
}

Reply ComService::Connect(const Registration& registration, const Waiter& waiter) {
    // The limit applies to the client's user, not the server's. The session is counted only after
    // the offer has been sent, so an earlier failure leaves no count to undo, and both socket ends
    // close themselves.
    UserUsage& usage = host_->Usage(waiter.uid);
    if (host_->Limited(waiter.uid) && usage.descriptors >= host_->Options().limits.descriptors) {
        host_->NoteLimit(waiter.uid, "descriptors");
        return Reply(Hr(HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_QUOTA)));
    }
    auto server = servers_.find(registration.server);
    platform::UniqueFd clientEnd, serverEnd;
    if (server == servers_.end() || !MakeChannelPair(clientEnd, serverEnd))
        return Reply(Hr(CO_E_SERVER_EXEC_FAILURE));
    const std::uint64_t id = nextSession_++;
    GUID clsid{};
    ParseGuid(registration.clsid, clsid);
    WireWriter offer;
    offer.PutU64(id).PutU32(static_cast<std::uint32_t>(waiter.pid)).PutU32(static_cast<std::uint32_t>(waiter.uid));
    offer.PutGuid(clsid);
    // The server takes its clients on a thread of its own; one that does not within its socket's room
    // is not waited for.
    if (!syshost::SendMessage(server->second.channel.Get(), offer.Bytes(), {serverEnd.Get()}, true))
        return Reply(Hr(HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE)));
    ++usage.descriptors;
    sessions_[id] = Session{waiter.pid, waiter.uid};
    if ((registration.flags & (REGCLS_MULTIPLEUSE | REGCLS_MULTI_SEPARATE)) == 0) {
        for (auto it = registrations_.begin(); it != registrations_.end(); ++it)
            if (&it->second == &registration) {
                registrations_.erase(it);
                break;
            }
    }
    Reply reply;
    reply.message.PutU64(id).PutU32(static_cast<std::uint32_t>(registration.pid));
    reply.ownedFds.push_back(std::move(clientEnd));
    return reply;
}

RequestResult ComService::GetClassObject(RequestContext& context) {
    const std::string clsid = NormalClsid(context.in.GetString());
    if (!context.in.Ok() || clsid.empty()) return Reply(Hr(E_INVALIDARG));
    const Waiter waiter{context.peer.id, context.peer.pid, context.peer.uid};
    // A running server is used before the registry is looked at, so a class can be served without
    // a CLSID key. The key matters only when something has to be started.
    if (const Registration* registration = Usable(clsid, waiter.uid)) return Connect(*registration, waiter);
    if (!ClassKeyExists(clsid)) return Reply(Hr(REGDB_E_CLASSNOTREG));
    // Clients asking for the same class share one activation, and only the first starts the
    // server. A failed start removes the entry, so the next request tries again.
    auto [it, added] = activations_.try_emplace(clsid);
    Activation& activation = it->second;
    if (added) {
        if (const std::uint32_t hr = Activate(clsid, activation, waiter.uid); hr != 0) {
            activations_.erase(it);
            return Reply(hr);
        }
        // The line tells the time the host itself measured from the server's start, as well as the bound.
        const std::int64_t startedNs = MonotonicNowNs();
        // The bound runs from the first request: with 5000 ms, a client that joins after 4000 ms
        // waits at most about 1000 ms more.
        activation.timer = host_->AddTimer(activationMs_, [this, clsid, user = waiter.uid, startedNs] {
            host_->Log().UserLine(user, "COM: class %s not registered within %lld ms (%lld ms after its start)",
                                  clsid.c_str(), static_cast<long long>(activationMs_),
                                  static_cast<long long>((MonotonicNowNs() - startedNs) / 1'000'000));
            Fail(clsid, Hr(CO_E_SERVER_EXEC_FAILURE));
        });
    }
    activation.waiters.push_back(waiter);
    return std::nullopt;  // answered when the class is registered, its server fails, or the bound passes
}

RequestResult ComService::SessionClosed(RequestContext& context) {
    const std::uint64_t id = context.in.GetU64();
    if (!context.in.Ok()) return Reply(Hr(E_INVALIDARG));
    auto it = sessions_.find(id);
    // A wrong id, a repeated close and another process's session are answered with success but
    // change nothing.
    if (it != sessions_.end() && it->second.client == context.peer.pid) DropSession(id);
    return Reply();
}

// Returns 0 once a start is under way, not when the class is registered. A class that names a
// service does not fall back to its LocalServer32 program if the service fails to start.
std::uint32_t ComService::Activate(const std::string& clsid, Activation& activation, uid_t user) {
    if (const std::string service = LocalServiceOf(clsid); !service.empty()) {
        auto* services = host_->FindService<ServiceManager>();
        const std::uint32_t error =
            services == nullptr
                ? ERROR_SERVICE_DOES_NOT_EXIST
                : services->StartForActivation(service, ServiceParameters(clsid));
        if (error != ERROR_SUCCESS) {
            host_->Log().UserLine(user, "COM: class %s: service %s not started (%u)", clsid.c_str(), service.c_str(),
                                  error);
            return Hr(CO_E_SERVER_EXEC_FAILURE);
        }
        activation.service = service;
        return 0;
    }
    auto commandLine = ClassesText("CLSID\\" + clsid + "\\LocalServer32", "");
    if (!commandLine) return Hr(REGDB_E_CLASSNOTREG);
    std::vector<std::string> command = platform::SplitImagePath(ExpandWindowsVariables(*commandLine));
    auto program = command.empty() ? std::nullopt : ProgramFile(command[0]);
    if (!program) {
        host_->Log().UserLine(user, "COM: class %s: no program %s", clsid.c_str(), commandLine->c_str());
        return Hr(CO_E_SERVER_EXEC_FAILURE);
    }
    // The customary COM switch that tells a server it was started for a client and not by a user.
    command.push_back("-Embedding");
    std::vector<std::string> environment;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) environment.emplace_back(*e);
    pid_t pid = 0;
    std::string refused;
    if (SpawnProgram(*program, std::move(command), std::move(environment), pid, refused) != ERROR_SUCCESS) {
        if (!refused.empty())
            host_->Log().UserLine(user, "COM: class %s: not started: refused %s", clsid.c_str(), refused.c_str());
        return Hr(CO_E_SERVER_EXEC_FAILURE);
    }
    host_->Log().UserLine(user, "COM: class %s: started %s as process %d", clsid.c_str(), program->c_str(),
                          static_cast<int>(pid));
    // Set before the watch begins, because Exited finds the activation by this process id.
    activation.spawned = pid;
    reapers_.Watch(*host_, pid, [this, pid](int) { Exited(pid); });
    return 0;
}

void ComService::Exited(pid_t pid) {
    // A server that ends before it registered its class will not register it.
    std::vector<std::string> failed;
    // An activation that has been served is no longer in the table, so a server's ordinary exit
    // later finds nothing to fail.
    for (const auto& [clsid, activation] : activations_)
        if (activation.spawned == pid) failed.push_back(clsid);
    for (const auto& clsid : failed) Fail(clsid, Hr(CO_E_SERVER_EXEC_FAILURE));
}

void ComService::Fail(const std::string& clsid, std::uint32_t hr) {
    auto it = activations_.find(clsid);
    if (it == activations_.end()) return;
    // Taken out of the table before the replies, so a second failure for the class finds nothing
    // and no waiter is answered twice. clsid may be the timer callback's own copy, so it is not
    // read after the timer is cancelled.
    Activation activation = std::move(it->second);
    activations_.erase(it);
    host_->CancelTimer(activation.timer);
    for (const Waiter& waiter : activation.waiters) host_->SendReply(waiter.peer, Reply(hr));
}

void ComService::ServeWaiters(const std::string& clsid) {
    auto it = activations_.find(clsid);
    if (it == activations_.end()) return;
    Activation activation = std::move(it->second);
    activations_.erase(it);
    host_->CancelTimer(activation.timer);
    // Looked up anew for each waiter, since users differ and a connection can use up a
    // registration: with two waiters and one single-use registration, the first is connected and
    // the second gets CO_E_SERVER_EXEC_FAILURE.
    for (const Waiter& waiter : activation.waiters) {
        const Registration* registration = Usable(clsid, waiter.uid);
        host_->SendReply(waiter.peer, registration != nullptr ? Connect(*registration, waiter)
                                                              : Reply(Hr(CO_E_SERVER_EXEC_FAILURE)));
    }
}

}  // namespace syshost
