// The server's half of local COM: apartments, security, class objects registered with the system
// host, and the threads that serve clients. The host hands each new client over the process's
// activation channel as a connection of its own; every channel of a client is served by a thread
// of its own, so a slow method holds up only its own caller.
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/user_identity.h"
#include "platform/client/host/syshost_connection.h"
#include "platform/client/host/unix_message.h"
#include "platform/com/call_message.h"
#include "platform/com/com_api.h"
#include "platform/com/com_channel.h"
#include "platform/com/com_internal.h"
#include "platform/com/com_protocol.h"
#include "platform/com/server_session.h"

namespace platform::com {
namespace {

// Who the server's security admits.
struct Admission {
    bool everyone = true;
    std::vector<uid_t> users;
    bool Admits(uid_t uid) const {
        return everyone || std::find(users.begin(), users.end(), uid) != users.end();
    }
};

// A channel's descriptor is closed by its thread as it ends (under the state's lock); the entry
// stays until the thread is joined.
struct ChannelThread {
    UniqueFd fd;
    bool finished = false;
    std::thread thread;
};

struct ServerState {
    std::mutex mutex;
    int initCount = 0;
    bool securitySet = false;
    bool anyRegistered = false;
    Admission admission;
    struct ClassEntry {
        CLSID clsid;
        IClassFactory* factory;
        bool offHost = false;  // revoked at the host already (the classes were suspended)
    };
    std::map<DWORD, ClassEntry> classes;  // by the host's cookie
    UniqueFd activation;                  // this process's end of its activation channel
    std::thread acceptor;
    std::list<ChannelThread> channels;
    bool disconnecting = false;
    // Once the process has begun to end (its classes suspended, its COM ending), no client gets a
    // new object here; a refusal is answered once the host no longer lists the classes.
    bool suspended = false;
    bool suspendedAtHost = false;
    int creating = 0;  // creations under way, which a suspension waits for
    std::condition_variable changed;
};

// The bound of a suspension's waits: for the creations under way, and of a refusal for the host.
constexpr std::chrono::milliseconds kSuspendBound{kDefaultActivationMs};

ServerState& State() {
    static auto* state = new ServerState;  // outlives every thread that may still use it at exit
    return *state;
}

thread_local int t_initCount = 0;

// Joins the channels' threads that have ended. Under the state's lock.
void ReapChannels(ServerState& state) {
    for (auto it = state.channels.begin(); it != state.channels.end();) {
        if (it->finished) {
            it->thread.join();
            it = state.channels.erase(it);
        } else {
            ++it;
        }
    }
}

void ServeChannel(ChannelThread* self, int fd, std::shared_ptr<ServerSession> session);

// Starts a thread for one channel of a client. Under the state's lock.
void StartChannel(ServerState& state, UniqueFd fd, std::shared_ptr<ServerSession> session) {
    ReapChannels(state);
    if (state.disconnecting) return;
    ChannelThread& channel = state.channels.emplace_back();
    channel.fd = std::move(fd);
    channel.thread = std::thread(ServeChannel, &channel, channel.fd.Get(), std::move(session));
}

void ServeChannel(ChannelThread* self, int fd, std::shared_ptr<ServerSession> session) {
    SetThreadCaller(&session->Caller());
    for (;;) {
        const std::uint8_t* data = nullptr;
        std::size_t size = 0;
        std::vector<UniqueFd> fds;
        const ChannelResult got = ReceiveOnChannel(fd, data, size, &fds);
        if (got == ChannelResult::Closed || got == ChannelResult::Error) break;
        UniqueFd added;
        std::vector<std::uint8_t> answer;
        if (got == ChannelResult::TooLong) {
            WireWriter out;
            out.PutU32(static_cast<std::uint32_t>(HRESULT_FROM_WIN32(RPC_X_BAD_STUB_DATA)));
            answer = out.Bytes();
        } else {
            answer = session->Serve(data, size, fds, added);
        }
        if (added) {
            ServerState& state = State();
            std::lock_guard lock(state.mutex);
            StartChannel(state, std::move(added), session);
        }
        if (!SendOnChannel(fd, answer)) break;
    }
    SetThreadCaller(nullptr);
    session->GiveChannelRoom();
    // The session's last channel takes its objects with it (their Release runs here).
    session.reset();
    ServerState& state = State();
    std::lock_guard lock(state.mutex);
    self->fd.Reset();
    self->finished = true;
}

// Takes clients from the host until the activation channel closes.
void Accept(int fd) {
    for (;;) {
        syshost::ReceivedMessage message;
        if (syshost::ReceiveMessage(fd, message) != syshost::ReceiveResult::Ok) return;
        WireReader in(message.bytes.data(), message.bytes.size());
        const std::uint64_t sessionId = in.GetU64();
        CallerCredentials caller;
        caller.pid = static_cast<pid_t>(in.GetU32());
        caller.uid = static_cast<uid_t>(in.GetU32());
        const GUID clsid = in.GetGuid();
        if (!in.Ok() || message.fds.size() != 1) continue;
        ServerState& state = State();
        std::lock_guard lock(state.mutex);
        IClassFactory* factory = nullptr;
        for (auto& [cookie, entry] : state.classes)
            if (entry.clsid == clsid) factory = entry.factory;
        auto session = std::make_shared<ServerSession>(sessionId, caller, state.admission.Admits(caller.uid), factory);
        StartChannel(state, std::move(message.fds[0]), std::move(session));
    }
}

// Reads who the descriptor's DACL lets call. False for a descriptor that is not one.
bool ReadAdmission(PSECURITY_DESCRIPTOR descriptor, Admission& out) {
    auto* sd = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
    if (sd->Revision != SECURITY_DESCRIPTOR_REVISION) return false;
    Admission admission;
    if ((sd->Control & SE_DACL_PRESENT) == 0 || sd->Dacl == nullptr) {
        out = admission;  // no DACL: nobody is kept out
        return true;
    }
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
    bool present = false;
    const auto entries = ReadDacl(&attributes, present);
    admission.everyone = false;
    for (const auto& entry : entries) {
        if ((entry.mask & COM_RIGHTS_EXECUTE) == 0) continue;
        if (entry.sid == "S-1-1-0" || entry.sid == "S-1-5-4" || entry.sid == "S-1-5-11") {
            admission.everyone = true;
        } else if (entry.sid == "S-1-5-18") {
            admission.users.push_back(0);
        } else if (entry.sid.starts_with("S-1-22-1-")) {
            const std::string number = entry.sid.substr(9);
            if (!number.empty() && number.find_first_not_of("0123456789") == std::string::npos)
                admission.users.push_back(static_cast<uid_t>(std::stoul(number)));
        }
    }
    out = admission;
    return true;
}

void RevokeAtHost(DWORD cookie) {
    syshost::MessageWriter request(ComRevokeClass);
    request.PutU32(cookie);
    client::HostReply reply;
    client::CallHost(request, reply);
}

// Refuses new clients, waits for the creations under way and takes the classes off the host.
void SuspendClasses() {
    ServerState& state = State();
    std::vector<DWORD> cookies;
    {
        std::unique_lock lock(state.mutex);
        if (state.suspended) {
            // Another thread suspends: done once it is.
            state.changed.wait_for(lock, kSuspendBound, [&] { return state.suspendedAtHost; });
            return;
        }
        state.suspended = true;
        state.changed.wait_for(lock, kSuspendBound, [&] { return state.creating == 0; });
        for (auto& [cookie, entry] : state.classes) {
            if (entry.offHost) continue;
            entry.offHost = true;
            cookies.push_back(cookie);
        }
    }
    for (DWORD cookie : cookies) RevokeAtHost(cookie);
    std::lock_guard lock(state.mutex);
    state.suspendedAtHost = true;
    state.changed.notify_all();
}

}  // namespace

bool ThreadInitialized() { return t_initCount > 0; }

bool BeginCreation() {
    ServerState& state = State();
    std::unique_lock lock(state.mutex);
    if (!state.suspended) {
        ++state.creating;
        return true;
    }
    state.changed.wait_for(lock, kSuspendBound, [&] { return state.suspendedAtHost; });
    return false;
}

void EndCreation() {
    ServerState& state = State();
    std::lock_guard lock(state.mutex);
    if (--state.creating == 0) state.changed.notify_all();
}

// Revokes every class object and disconnects every client: the process's last apartment went.
void ShutDownServer() {
    // The host hands no client to this process from here on; one it handed before is refused or
    // disconnected below, after that, so its next activation reaches another server.
    SuspendClasses();
    ServerState& state = State();
    std::map<DWORD, ServerState::ClassEntry> classes;
    std::list<ChannelThread> channels;
    std::thread acceptor;
    {
        std::lock_guard lock(state.mutex);
        classes.swap(state.classes);
        state.disconnecting = true;
        if (state.activation) ::shutdown(state.activation.Get(), SHUT_RDWR);
        for (auto& channel : state.channels)
            if (channel.fd) ::shutdown(channel.fd.Get(), SHUT_RDWR);
        channels.swap(state.channels);
        acceptor.swap(state.acceptor);
    }
    for (auto& [cookie, entry] : classes) entry.factory->Release();
    if (acceptor.joinable()) acceptor.join();
    const auto self = std::this_thread::get_id();
    for (auto it = channels.begin(); it != channels.end();) {
        if (it->thread.get_id() == self) {
            // A method of ours uninitialised COM: its own thread is joined later, like any ended one.
            std::lock_guard lock(state.mutex);
            state.channels.splice(state.channels.end(), channels, it++);
            continue;
        }
        if (it->thread.joinable()) it->thread.join();
        ++it;
    }
    std::lock_guard lock(state.mutex);
    state.activation.Reset();
    state.disconnecting = false;
    state.suspended = false;
    state.suspendedAtHost = false;
}

}  // namespace platform::com

using namespace platform::com;
using platform::UniqueFd;

HRESULT CoInitializeEx(void* reserved, DWORD coInit) {
    if (reserved != nullptr) return E_INVALIDARG;
    (void)coInit;  // every apartment acts as the multithreaded one
    ServerState& state = State();
    {
        std::lock_guard lock(state.mutex);
        ++state.initCount;
    }
    if (t_initCount++ > 0) return S_FALSE;
    // The process's own connection to its host, made once: the host ties what the process holds to it.
    if (platform::client::ProcessIndex() == 0) {
        syshost::MessageWriter hello(syshost::Request::Info);
        platform::client::HostReply reply;
        platform::client::CallHost(hello, reply);
    }
    return S_OK;
}

HRESULT CoInitialize(void* reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

void CoUninitialize() {
    if (t_initCount == 0) return;
    --t_initCount;
    ServerState& state = State();
    bool last = false;
    {
        std::lock_guard lock(state.mutex);
        last = --state.initCount == 0;
    }
    if (last) ShutDownServer();
}

HRESULT CoInitializeSecurity(PSECURITY_DESCRIPTOR pSecDesc, LONG cAuthSvc, void* asAuthSvc, void* pReserved1,
                             DWORD dwAuthnLevel, DWORD dwImpLevel, void* pAuthList, DWORD dwCapabilities,
                             void* pReserved3) {
    // Every caller is a local process known by its credentials: authentication services and
    // levels have nothing to choose from.
    (void)cAuthSvc, (void)asAuthSvc, (void)dwAuthnLevel, (void)dwImpLevel, (void)pAuthList, (void)dwCapabilities;
    if (pReserved1 != nullptr || pReserved3 != nullptr) return E_INVALIDARG;
    if (!ThreadInitialized()) return CO_E_NOTINITIALIZED;
    Admission admission;
    if (pSecDesc != nullptr && !ReadAdmission(pSecDesc, admission)) return E_INVALIDARG;
    ServerState& state = State();
    std::lock_guard lock(state.mutex);
    if (state.securitySet || state.anyRegistered) return RPC_E_TOO_LATE;
    state.securitySet = true;
    state.admission = admission;
    return S_OK;
}

HRESULT CoRegisterClassObject(REFCLSID rclsid, IUnknown* pUnk, DWORD dwClsContext, DWORD flags, DWORD* lpdwRegister) {
    if (pUnk == nullptr || lpdwRegister == nullptr) return E_INVALIDARG;
    *lpdwRegister = 0;
    if (!ThreadInitialized()) return CO_E_NOTINITIALIZED;
    if ((dwClsContext & CLSCTX_LOCAL_SERVER) == 0) return E_INVALIDARG;
    IClassFactory* factory = nullptr;
    if (FAILED(pUnk->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(&factory))) || factory == nullptr)
        return E_NOINTERFACE;
    ServerState& state = State();
    std::lock_guard lock(state.mutex);
    if (state.suspended) {
        factory->Release();
        return CO_E_SERVER_STOPPING;
    }
    UniqueFd theirs;
    if (!state.activation) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
            factory->Release();
            return E_OUTOFMEMORY;
        }
        state.activation = UniqueFd(pair[0]);
        theirs = UniqueFd(pair[1]);
    }
    syshost::MessageWriter request(ComRegisterClass);
    request.PutString(GuidText(rclsid)).PutU32(flags & (REGCLS_MULTIPLEUSE | REGCLS_MULTI_SEPARATE));
    platform::client::HostReply reply;
    std::vector<int> fds;
    if (theirs) fds.push_back(theirs.Get());
    const bool reached = platform::client::CallHost(request, reply, fds);
    const std::uint32_t cookie = reply.Fields().GetU32();
    if (!reached || reply.error != 0 || !reply.Fields().Ok()) {
        if (theirs) state.activation.Reset();
        factory->Release();
        return !reached ? HRESULT_FROM_WIN32(GetLastError()) : static_cast<HRESULT>(reply.error);
    }
    if (theirs) {
        if (state.acceptor.joinable()) state.acceptor.join();  // the one of an earlier registration, ended
        state.acceptor = std::thread(Accept, state.activation.Get());
    }
    state.anyRegistered = true;
    state.classes[cookie] = ServerState::ClassEntry{rclsid, factory};
    *lpdwRegister = cookie;
    return S_OK;
}

HRESULT CoRevokeClassObject(DWORD dwRegister) {
    ServerState& state = State();
    bool onHost = false;
    {
        std::lock_guard lock(state.mutex);
        auto it = state.classes.find(dwRegister);
        if (it == state.classes.end()) return CO_E_OBJNOTREG;
        onHost = !it->second.offHost;
    }
    // Off the host first: a client it handed over until then still finds the class object here.
    if (onHost) RevokeAtHost(dwRegister);
    IClassFactory* factory = nullptr;
    {
        std::lock_guard lock(state.mutex);
        auto it = state.classes.find(dwRegister);
        if (it == state.classes.end()) return CO_E_OBJNOTREG;  // revoked meanwhile by another thread
        factory = it->second.factory;
        state.classes.erase(it);
    }
    factory->Release();
    return S_OK;
}

HRESULT CoSuspendClassObjects() {
    if (!ThreadInitialized()) return CO_E_NOTINITIALIZED;
    SuspendClasses();
    return S_OK;
}
