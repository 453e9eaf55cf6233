/*
 * Answers the requests that a client's channels bring: creating objects, asking them for further
 * interfaces, calling them and dropping them, with each interface known to the client by a number.
 * Serve reads the operation, turns away sessions that are not admitted or are over quota, and
 * otherwise works on the object table, which AnswerNew fills, Use borrows from, and a release
 * empties. The session's mutex guards that table and the session's channel count; the channel
 * counts per user are shared by all sessions under a lock of their own. During a creation or a
 * call the thread carries the client's credentials, which CoGetCallerCredentials reads.
 */
#include "platform/com/server_session.h"

#include <sys/socket.h>

#include <atomic>

#include "platform/base/error.h"
#include "platform/com/call_message.h"
#include "platform/com/com_api.h"
#include "platform/com/com_internal.h"
#include "platform/com/com_protocol.h"

namespace platform::com {
namespace {

// A pointer and not a copy, so the credentials must outlive the time they are set here. Null makes
// CoGetCallerCredentials answer E_UNEXPECTED.
thread_local const CallerCredentials* t_caller = nullptr;

// Interface ids are unique in the process, so that an id another client holds is never one of
// this client's by chance.
std::atomic<std::uint64_t> g_nextIpid{1};

// Most objects one client holds in one session.
constexpr std::size_t kMaxObjectsPerSession = 4096;

// Channels (each a thread here) all clients of one user hold at most, so that no user fills the
// server with threads while the others' calls go on.
std::mutex g_userChannelsMutex;
std::map<uid_t, std::size_t> g_userChannels;

bool TakeUserChannel(uid_t uid) {
    std::lock_guard lock(g_userChannelsMutex);
    std::size_t& count = g_userChannels[uid];
    if (count >= kMaxChannelsPerUser) return false;
    ++count;
    return true;
}

void GiveUserChannel(uid_t uid) {
    std::lock_guard lock(g_userChannelsMutex);
    auto it = g_userChannels.find(uid);
    // An entry goes when its count reaches zero, so the map does not keep users who have left. A
    // uid without an entry is ignored, which keeps the unsigned count from wrapping below zero.
    if (it != g_userChannels.end() && --it->second == 0) g_userChannels.erase(it);
}

WireWriter& Answer(WireWriter& out, HRESULT hr) { return out.PutU32(static_cast<std::uint32_t>(hr)); }

}  // namespace

void SetThreadCaller(const CallerCredentials* caller) { t_caller = caller; }

HRESULT CoGetCallerCredentials(DWORD* processId, DWORD* userId) {
    if (processId == nullptr || userId == nullptr) return E_POINTER;
    if (t_caller == nullptr) return E_UNEXPECTED;
    *processId = static_cast<DWORD>(t_caller->pid);
    *userId = static_cast<DWORD>(t_caller->uid);
    return S_OK;
}

ServerSession::ServerSession(std::uint64_t id, CallerCredentials caller, bool admitted, IClassFactory* factory)
    : id_(id), caller_(caller), admitted_(admitted), factory_(factory) {
    if (factory_ != nullptr) factory_->AddRef();
    // A constructor cannot refuse, so a user at the limit gets a session that Serve turns away.
    // Its channel count starts at 0, because no room was taken and none may be given back.
    overQuota_ = !TakeUserChannel(caller_.uid);
    channels_ = overQuota_ ? 0 : 1;
}

ServerSession::~ServerSession() {
    ReleaseAll();
    // Gives back the room that GiveChannelRoom has not, or the user's count would stay too high
    // after the session is gone.
    for (; channels_ > 0; --channels_) GiveUserChannel(caller_.uid);
    if (factory_ != nullptr) factory_->Release();
}

void ServerSession::ReleaseAll() {
    std::map<std::uint64_t, Entry> objects;
    {
        std::lock_guard lock(mutex_);
        objects.swap(objects_);
    }
    // Outside the lock: a Release may end the object and with it whatever its destructor does.
    for (auto& [ipid, entry] : objects) entry.itf->Release();
}

bool ServerSession::TakeChannelRoom() {
    std::lock_guard lock(mutex_);
    // TakeUserChannel comes last because it already counts the channel when it succeeds; a check
    // after it that failed would have to undo that. The session's lock is taken before the user
    // lock here and in GiveChannelRoom, an order that new code must keep.
    if (overQuota_ || channels_ >= kMaxChannelsPerSession || !TakeUserChannel(caller_.uid)) return false;
    ++channels_;
    return true;
}

void ServerSession::GiveChannelRoom() {
    std::lock_guard lock(mutex_);
    // The case of an over-quota session, whose first channel ends without ever having been
    // counted.
    if (channels_ == 0) return;
    --channels_;
    GiveUserChannel(caller_.uid);
}

HRESULT ServerSession::Add(IUnknown* itf, const InterfaceDesc& desc, std::uint64_t& ipid) {
    std::lock_guard lock(mutex_);
    if (objects_.size() >= kMaxObjectsPerSession) return E_OUTOFMEMORY;
    ipid = g_nextIpid++;
    objects_[ipid] = Entry{itf, &desc};
    return S_OK;
}

std::vector<std::uint8_t> ServerSession::AnswerNew(WireWriter& out, HRESULT hr, void* itf, const InterfaceDesc* desc) {
    std::uint64_t ipid = 0;
    if (SUCCEEDED(hr)) {
        hr = Add(static_cast<IUnknown*>(itf), *desc, ipid);
        // The table took no reference, so the one that came with the interface ends here. The id
        // in the answer stays 0, which no object gets first, as the ids count up from 1.
        if (FAILED(hr)) static_cast<IUnknown*>(itf)->Release();
    }
    Answer(out, hr).PutU64(ipid);
    return out.Take();
}

IUnknown* ServerSession::Use(std::uint64_t ipid, const InterfaceDesc*& desc) {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(ipid);
    if (it == objects_.end()) return nullptr;
    // Counted while the lock is still held: a Release on another channel could otherwise drop the
    // last reference between the lookup and the use. Every caller of Use must release what it
    // gets.
    it->second.itf->AddRef();
    desc = it->second.desc;
    return it->second.itf;
}

std::vector<std::uint8_t> ServerSession::Serve(const std::uint8_t* data, std::size_t size, std::vector<UniqueFd>& fds,
                                               UniqueFd& newChannel) {
    WireReader in(data, size);
    WireWriter out;
    const auto op = static_cast<ChannelOp>(in.GetU32());
    const HRESULT bad = HRESULT_FROM_WIN32(RPC_X_BAD_STUB_DATA);
    if (!in.Ok()) {
        Answer(out, bad);
        return out.Take();
    }
    if (!admitted_) {
        Answer(out, E_ACCESSDENIED);
        return out.Take();
    }
    if (overQuota_) {
        Answer(out, HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_QUOTA));
        return out.Take();
    }
    // A case that breaks out, like an operation not listed, ends in the bad-stub-data answer below
    // the switch; a request that could be read returns its own answer.
    switch (op) {
    case ChannelOp::CreateInstance: {
        const IID iid = in.GetGuid();
        if (!in.Ok() || !in.AtEnd()) break;
        const InterfaceDesc* desc = FindInterface(iid);
        if (desc == nullptr) return Answer(out, E_NOINTERFACE), out.Take();
        // A class revoked since the host handed the client over, or a process that has begun to
        // end: the client activates anew, and the host, which no longer lists it, finds another.
        if (factory_ == nullptr || !BeginCreation()) return Answer(out, CO_E_SERVER_STOPPING), out.Take();
        void* object = nullptr;
        // Kept and put back, not cleared, so that a caller already set on this thread is still
        // there afterwards.
        const CallerCredentials* before = t_caller;
        t_caller = &caller_;
        HRESULT hr = factory_->CreateInstance(nullptr, iid, &object);
        t_caller = before;
        if (SUCCEEDED(hr) && object == nullptr) hr = E_UNEXPECTED;
        auto answer = AnswerNew(out, hr, object, desc);
        // Comes after AnswerNew, so the new object is in the table, or released again, before the
        // creation counts as ended.
        EndCreation();
        return answer;
    }
    case ChannelOp::QueryInterface: {
        const std::uint64_t from = in.GetU64();
        const IID iid = in.GetGuid();
        if (!in.Ok() || !in.AtEnd()) break;
        const InterfaceDesc* fromDesc = nullptr;
        IUnknown* object = Use(from, fromDesc);
        if (object == nullptr) return Answer(out, RPC_E_INVALID_OBJECT), out.Take();
        const InterfaceDesc* desc = FindInterface(iid);
        void* found = nullptr;
        // Without a description the object is not asked at all, and the failed result keeps
        // AnswerNew from using the null description.
        HRESULT hr = desc == nullptr ? E_NOINTERFACE : object->QueryInterface(iid, &found);
        object->Release();
        if (SUCCEEDED(hr) && found == nullptr) hr = E_NOINTERFACE;
        return AnswerNew(out, hr, found, desc);
    }
    case ChannelOp::Release: {
        const std::uint64_t ipid = in.GetU64();
        if (!in.Ok() || !in.AtEnd()) break;
        IUnknown* itf = nullptr;
        {
            std::lock_guard lock(mutex_);
            auto it = objects_.find(ipid);
            if (it != objects_.end()) {
                itf = it->second.itf;
                // Finding and erasing under one lock means that of two releases of the same id on
                // two channels one gets the interface and the other RPC_E_INVALID_OBJECT.
                objects_.erase(it);
            }
        }
        if (itf == nullptr) return Answer(out, RPC_E_INVALID_OBJECT), out.Take();
        itf->Release();
        Answer(out, S_OK);
        return out.Take();
    }
    case ChannelOp::AddChannel: {
        if (!in.AtEnd() || fds.size() != 1) break;
        // Only a message socket the client itself made joins its session.
        ucred cred{};
        socklen_t length = sizeof cred;
        int type = 0;
        socklen_t typeLength = sizeof type;
        if (::getsockopt(fds[0].Get(), SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || cred.pid != caller_.pid ||
            ::getsockopt(fds[0].Get(), SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_SEQPACKET)
            return Answer(out, E_ACCESSDENIED), out.Take();
        // Room is taken before the descriptor is handed over; from here on the channel owes a
        // GiveChannelRoom when it ends.
        if (!TakeChannelRoom()) return Answer(out, HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_QUOTA)), out.Take();
        newChannel = std::move(fds[0]);
        Answer(out, S_OK);
        return out.Take();
    }
    case ChannelOp::Call: {
        const std::uint64_t ipid = in.GetU64();
        const UINT slot = in.GetU32();
        if (!in.Ok()) break;
        const InterfaceDesc* desc = nullptr;
        IUnknown* itf = Use(ipid, desc);
        if (itf == nullptr) return Answer(out, RPC_E_INVALID_OBJECT), out.Take();
        const CallerCredentials* before = t_caller;
        t_caller = &caller_;
        InvokeFromMessage(itf, *desc, slot, in, out);
        t_caller = before;
        itf->Release();
        return out.Take();
    }
    }
    out.Clear();
    Answer(out, bad);
    return out.Take();
}

}  // namespace platform::com
