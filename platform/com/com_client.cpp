// The client's half of local COM: the table of interfaces this process knows, the connection to a
// server object (its control channel, which the host made, and the channels the client adds for
// calls that run at once), the proxies, and CoCreateInstance.
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/base/error.h"
#include "platform/client/host/syshost_connection.h"
#include "platform/com/call_message.h"
#include "platform/com/com_api.h"
#include "platform/com/com_channel.h"
#include "platform/com/com_internal.h"
#include "platform/com/com_protocol.h"
#include "platform/com/type_library.h"
#include "platform/registry/registry.h"

namespace platform::com {

// One client's connection to the objects it made in one server: the control channel (creation,
// QueryInterface, Release, adding channels) and the channels calls run on, each used by one call
// at a time. When the last proxy goes, the channels close and the server lets go of the objects.
class ClientSession {
public:
    ClientSession(std::uint64_t id, UniqueFd control) : id_(id), control_(std::move(control)) {}
    ~ClientSession() {
        control_.Reset();
        idle_.clear();
        syshost::MessageWriter request(ComSessionClosed);
        request.PutU64(id_);
        client::HostReply reply;
        client::CallHost(request, reply);
    }
    ClientSession(const ClientSession&) = delete;
    ClientSession& operator=(const ClientSession&) = delete;

    // A request on the control channel; the answer's bytes after its HRESULT in `answer`.
    HRESULT Control(const WireWriter& request, std::vector<std::uint8_t>& answer, int passFd = -1) {
        std::lock_guard lock(controlMutex_);
        return Exchange(control_.Get(), request, answer, passFd);
    }

    HRESULT Call(const WireWriter& request, std::vector<std::uint8_t>& answer) {
        if (broken_) return RPC_E_DISCONNECTED;
        UniqueFd channel = TakeChannel();
        if (!channel) return Control(request, answer);
        const HRESULT hr = Exchange(channel.Get(), request, answer, -1);
        if (!broken_) {
            std::lock_guard lock(poolMutex_);
            idle_.push_back(std::move(channel));
        }
        return hr;
    }

private:
    // An idle call channel, or a new one; none when the server takes no more (the call then runs
    // on the control channel).
    UniqueFd TakeChannel() {
        {
            std::lock_guard lock(poolMutex_);
            if (!idle_.empty()) {
                UniqueFd channel = std::move(idle_.back());
                idle_.pop_back();
                return channel;
            }
            if (full_) return {};
        }
        UniqueFd mine, theirs;
        if (!MakeChannelPair(mine, theirs)) return {};
        WireWriter request;
        request.PutU32(static_cast<std::uint32_t>(ChannelOp::AddChannel));
        std::vector<std::uint8_t> answer;
        if (FAILED(Control(request, answer, theirs.Get()))) {
            std::lock_guard lock(poolMutex_);
            full_ = true;
            return {};
        }
        return mine;
    }

    // One request and its answer. The answer starts with the HRESULT, which is returned; the rest
    // goes to `answer`. A connection that breaks on the way is gone for good.
    HRESULT Exchange(int fd, const WireWriter& request, std::vector<std::uint8_t>& answer, int passFd) {
        if (broken_) return RPC_E_DISCONNECTED;
        const std::uint8_t* data = nullptr;
        std::size_t size = 0;
        if (!SendOnChannel(fd, request.Bytes(), passFd) || ReceiveOnChannel(fd, data, size, nullptr) != ChannelResult::Ok ||
            size < 4) {
            broken_ = true;
            return HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE);
        }
        WireReader in(data, size);
        const auto hr = static_cast<HRESULT>(in.GetU32());
        answer.assign(data + 4, data + size);
        return hr;
    }

    const std::uint64_t id_;
    std::mutex controlMutex_;
    UniqueFd control_;
    std::mutex poolMutex_;
    std::vector<UniqueFd> idle_;
    bool full_ = false;
    std::atomic<bool> broken_{false};
};

namespace {

std::mutex g_interfacesMutex;
std::map<std::string, const InterfaceDesc*>& Interfaces() {
    static auto* interfaces = new std::map<std::string, const InterfaceDesc*>;
    return *interfaces;
}

// The proxy of an object's IUnknown: QueryInterface, AddRef and Release only.
class UnknownProxy final : public IUnknown, public ProxyCore {
public:
    explicit UnknownProxy(ProxyInit&& init) : ProxyCore(std::move(init)) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override { return ProxyQueryInterface(this, riid, ppv); }
    ULONG AddRef() override { return ProxyAddRef(); }
    ULONG Release() override { return ProxyRelease(); }
};

const InterfaceDesc kUnknownDesc{IID_IUnknown, "IUnknown", 3, nullptr, 0, &MakeProxy<UnknownProxy>};

// Asks the server for a new interface (CreateInstance or QueryInterface) and makes its proxy.
HRESULT NewInterface(const std::shared_ptr<ClientSession>& session, const WireWriter& request,
                     const InterfaceDesc& desc, void** ppv) {
    std::vector<std::uint8_t> answer;
    const HRESULT hr = session->Control(request, answer);
    if (FAILED(hr)) return hr;
    WireReader in(answer.data(), answer.size());
    const std::uint64_t ipid = in.GetU64();
    if (!in.Ok()) return HRESULT_FROM_WIN32(RPC_X_BAD_STUB_DATA);
    IUnknown* proxy = desc.makeProxy(ProxyInit(session, ipid, desc));
    if (proxy == nullptr) return E_OUTOFMEMORY;
    *ppv = proxy;
    return S_OK;
}

}  // namespace

void RegisterInterface(const InterfaceDesc& desc) {
    std::lock_guard lock(g_interfacesMutex);
    Interfaces().try_emplace(GuidText(desc.iid), &desc);
}

const InterfaceDesc* FindInterface(REFIID iid) {
    if (iid == IID_IUnknown) return &kUnknownDesc;
    std::lock_guard lock(g_interfacesMutex);
    auto it = Interfaces().find(GuidText(iid));
    return it == Interfaces().end() ? nullptr : it->second;
}

ProxyCore::ProxyCore(ProxyInit&& init)
    : session_(std::move(init.session_)), ipid_(init.ipid_), desc_(init.desc_) {}

ProxyCore::~ProxyCore() = default;

ULONG ProxyCore::ProxyRelease() {
    const ULONG left = --refs_;
    if (left == 0) {
        WireWriter request;
        request.PutU32(static_cast<std::uint32_t>(ChannelOp::Release)).PutU64(ipid_);
        std::vector<std::uint8_t> answer;
        session_->Control(request, answer);
        delete this;
    }
    return left;
}

HRESULT ProxyCore::ProxyQueryInterface(IUnknown* self, REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == desc_->iid || (riid == IID_IDispatch && desc_->firstMethod == 7)) {
        ProxyAddRef();
        *ppv = self;
        return S_OK;
    }
    const InterfaceDesc* desc = FindInterface(riid);
    if (desc == nullptr) return E_NOINTERFACE;
    WireWriter request;
    request.PutU32(static_cast<std::uint32_t>(ChannelOp::QueryInterface)).PutU64(ipid_).PutGuid(riid);
    return NewInterface(session_, request, *desc, ppv);
}

IUnknown* ProxyCore::ProxyFor(std::uint64_t ipid) { return desc_->makeProxy(ProxyInit(session_, ipid, *desc_)); }

namespace {

// The thread's answer room, kept from call to call; once the thread's own objects went (a call late
// at exit, from a global's destructor), `late`, the call's own.
thread_local bool t_answerRoomGone = false;
struct AnswerRoomRecord {
    std::vector<std::uint8_t> bytes;
    ~AnswerRoomRecord() { t_answerRoomGone = true; }
};

std::vector<std::uint8_t>& AnswerRoom(std::vector<std::uint8_t>& late) {
    if (t_answerRoomGone) return late;
    thread_local AnswerRoomRecord kept;
    return kept.bytes;
}

}  // namespace

HRESULT ProxyCore::CallMethod(UINT index, void* const* args) {
    const MethodDesc& method = desc_->methods[index];
    ClearOutParams(method, args);
    WireWriter request;
    request.PutU32(static_cast<std::uint32_t>(ChannelOp::Call)).PutU64(ipid_).PutU32(desc_->firstMethod + index);
    WriteParams(request, method, args, true);
    if (request.Bytes().size() > kMaxComMessage) return HRESULT_FROM_WIN32(RPC_X_BAD_STUB_DATA);
    std::vector<std::uint8_t> late;
    std::vector<std::uint8_t>& answer = AnswerRoom(late);
    answer.clear();
    const HRESULT hr = session_->Call(request, answer);
    if (answer.empty() && FAILED(hr)) return hr;  // nothing came back: the [out] values stay cleared
    WireReader in(answer.data(), answer.size());
    if (!ReadReplyParams(in, method, args)) return HRESULT_FROM_WIN32(RPC_X_BAD_STUB_DATA);
    return hr;
}

namespace {

// A call of one of IDispatch's slots: the request's bytes after the slot in `payload`.
HRESULT CallDispatch(ClientSession& session, std::uint64_t ipid, UINT slot, const WireWriter& payload,
                     std::vector<std::uint8_t>& answer) {
    WireWriter request;
    request.PutU32(static_cast<std::uint32_t>(ChannelOp::Call)).PutU64(ipid).PutU32(slot);
    for (std::uint8_t byte : payload.Bytes()) request.PutU8(byte);
    if (request.Bytes().size() > kMaxComMessage) return HRESULT_FROM_WIN32(RPC_X_BAD_STUB_DATA);
    return session.Call(request, answer);
}

// A text value of a key below HKEY_CLASSES_ROOT.
bool ClassesText(const std::string& path, const char* name, std::string& text) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    DWORD type = 0;
    std::vector<BYTE> data;
    const bool ok = QueryRegistryValue(key, name, type, data) == ERROR_SUCCESS && type == REG_SZ;
    RegCloseKey(key);
    if (ok) text.assign(data.begin(), std::find(data.begin(), data.end(), BYTE{0}));
    return ok;
}

}  // namespace

HRESULT ProxyCore::ProxyGetTypeInfoCount(UINT* count) {
    if (count == nullptr) return E_INVALIDARG;
    std::vector<std::uint8_t> answer;
    const HRESULT hr = CallDispatch(*session_, ipid_, kSlotGetTypeInfoCount, WireWriter(), answer);
    if (FAILED(hr)) return hr;
    WireReader in(answer.data(), answer.size());
    *count = in.GetU32();
    return in.Ok() && in.AtEnd() ? hr : HRESULT_FROM_WIN32(RPC_X_BAD_STUB_DATA);
}

HRESULT ProxyCore::ProxyGetTypeInfo(UINT index, ITypeInfo** info) {
    if (info == nullptr) return E_POINTER;
    *info = nullptr;
    if (index != 0) return DISP_E_BADINDEX;
    const std::string key = "Interface\\" + GuidText(desc_->iid) + "\\TypeLib";
    std::string libraryText, version;
    GUID libid{};
    unsigned major = 0, minor = 0;
    if (!ClassesText(key, "", libraryText) || !ClassesText(key, "Version", version) || !ParseGuid(libraryText, libid) ||
        std::sscanf(version.c_str(), "%x.%x", &major, &minor) != 2)
        return TYPE_E_LIBNOTREGISTERED;
    ITypeLib* library = nullptr;
    HRESULT hr = LoadRegTypeLib(libid, static_cast<WORD>(major), static_cast<WORD>(minor), 0, &library);
    if (FAILED(hr)) return hr;
    hr = library->GetTypeInfoOfGuid(desc_->iid, info);
    library->Release();
    return hr;
}

HRESULT ProxyCore::ProxyGetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) {
    if (count == 0) return S_OK;
    if (names == nullptr || ids == nullptr) return E_INVALIDARG;
    if (count > kMaxDispatchNames) return E_INVALIDARG;
    WireWriter payload;
    payload.PutGuid(riid).PutU32(lcid).PutU32(count);
    for (UINT i = 0; i < count; ++i) {
        if (names[i] == nullptr) return E_INVALIDARG;
        BSTR name = SysAllocString(names[i]);
        payload.PutBstr(name);
        SysFreeString(name);
    }
    std::vector<std::uint8_t> answer;
    const HRESULT hr = CallDispatch(*session_, ipid_, kSlotGetIDsOfNames, payload, answer);
    if (answer.empty() && FAILED(hr)) return hr;
    WireReader in(answer.data(), answer.size());
    for (UINT i = 0; i < count; ++i) ids[i] = static_cast<DISPID>(in.GetU32());
    if (!in.Ok() || !in.AtEnd()) return HRESULT_FROM_WIN32(RPC_X_BAD_STUB_DATA);
    return hr;
}

HRESULT ProxyCore::ProxyInvoke(DISPID member, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                               EXCEPINFO* exception, UINT* argError) {
    if (params == nullptr) return E_INVALIDARG;
    WireWriter payload;
    if (HRESULT hr = WriteInvokeRequest(payload, member, riid, lcid, flags, *params, result != nullptr); FAILED(hr))
        return hr;
    std::vector<std::uint8_t> answer;
    const HRESULT hr = CallDispatch(*session_, ipid_, kSlotInvoke, payload, answer);
    if (answer.empty() && FAILED(hr)) return hr;
    WireReader in(answer.data(), answer.size());
    if (!ReadInvokeReply(in, hr, *params, result, exception, argError)) return HRESULT_FROM_WIN32(RPC_X_BAD_STUB_DATA);
    return hr;
}

namespace {

// Activations made for one CoCreateInstance when the server found is ending.
constexpr int kActivationTries = 4;

// One activation: the host finds the class object (starting its server when needed) and hands this
// process a connection of its own to it, on which the object is made.
HRESULT ActivateOnce(REFCLSID rclsid, REFIID riid, const InterfaceDesc& desc, void** ppv) {
    syshost::MessageWriter request(ComGetClassObject);
    request.PutString(GuidText(rclsid));
    client::HostReply reply;
    if (!client::CallHostBlocking(request, reply)) return HRESULT_FROM_WIN32(GetLastError());
    if (reply.error != 0) return static_cast<HRESULT>(reply.error);
    const std::uint64_t sessionId = reply.Fields().GetU64();
    UniqueFd control = reply.TakeFd();
    if (!reply.Fields().Ok() || !control) return CO_E_SERVER_EXEC_FAILURE;
    auto session = std::make_shared<ClientSession>(sessionId, std::move(control));

    WireWriter create;
    create.PutU32(static_cast<std::uint32_t>(ChannelOp::CreateInstance)).PutGuid(riid);
    return NewInterface(session, create, desc, ppv);
}

}  // namespace

}  // namespace platform::com

using namespace platform::com;
using platform::UniqueFd;

HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (!ThreadInitialized()) return CO_E_NOTINITIALIZED;
    if (pUnkOuter != nullptr) return CLASS_E_NOAGGREGATION;
    if ((dwClsContext & CLSCTX_LOCAL_SERVER) == 0) return REGDB_E_CLASSNOTREG;
    const InterfaceDesc* desc = FindInterface(riid);
    if (desc == nullptr) return E_NOINTERFACE;

    // A server that refuses the client because it is ending, or whose connection breaks before the
    // object is made, has left the host's class table by then (or is gone): the next activation
    // finds another server or starts one.
    HRESULT hr = S_OK;
    for (int attempt = 0; attempt < kActivationTries; ++attempt) {
        hr = ActivateOnce(rclsid, riid, *desc, ppv);
        if (hr != CO_E_SERVER_STOPPING && hr != HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE)) break;
    }
    return hr;
}
