// Stand-in for the maker's CT-API library that reaches the readers the PC/SC service holds: each
// CTN is one CtApiObj of the service (CT_init binds it to the port, CT_data sends the command as
// hex text, CT_close unbinds and releases it), and CT_info carries a control request to the
// service in the caller's 64000-byte text buffer. No reader is driven here.
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "cardsvc/com/com_interfaces.h"
#include "common/data/hex_text.h"
#include "common/data/mem_block.h"
#include "platform/base/process_list.h"
#include "platform/com/bstr.h"

namespace {

constexpr signed char kOk = 0;
constexpr signed char kErrInvalid = -1;
constexpr signed char kErrCt = -8;
constexpr signed char kErrTrans = -10;
constexpr signed char kErrBusy = -22;
constexpr signed char kErrMemory = -11;
constexpr signed char kErrHtsi = -128;
constexpr std::size_t kInfoBufferSize = 64000;
constexpr WORD kPresenceTestCtn = 5500;

// One apartment for the calls of every thread of the process, entered at the first call.
void EnterApartment() {
    static const bool entered = [] {
        RegisterServiceInterfaces();
        return SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    }();
    (void)entered;
}

ICtApiObj* NewObject() {
    EnterApartment();
    ICtApiObj* object = nullptr;
    if (FAILED(CoCreateInstance(CLSID_CtApiObj, nullptr, CLSCTX_LOCAL_SERVER, IID_ICtApiObj,
                                reinterpret_cast<void**>(&object))))
        return nullptr;
    return object;
}

// The Win32 numbers the service's CtApiObj answers with; any other failure is the way to it.
bool FromService(HRESULT hr) {
    for (DWORD number : {5u, 21u, 170u, 1064u, 1117u, 1167u, 1200u})
        if (hr == HRESULT_FROM_WIN32(number)) return true;
    return false;
}

signed char CtResult(HRESULT hr) {
    if (hr == S_OK) return kOk;
    if (!FromService(hr)) return kErrHtsi;
    if (hr == HRESULT_FROM_WIN32(1117)) return kErrTrans;
    if (hr == HRESULT_FROM_WIN32(1064)) return kErrCt;
    // Another program holds the reader, as the reader library answers a second program.
    if (hr == HRESULT_FROM_WIN32(170)) return kErrBusy;
    return kErrInvalid;
}

std::mutex g_lock;
std::map<WORD, ICtApiObj*> g_terminals;

ICtApiObj* Terminal(WORD ctn) {
    std::lock_guard lock(g_lock);
    auto it = g_terminals.find(ctn);
    if (it == g_terminals.end()) return nullptr;
    it->second->AddRef();
    return it->second;
}

struct Released {
    void operator()(ICtApiObj* object) const {
        if (object != nullptr) object->Release();
    }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) signed char CT_init(WORD ctn, WORD pn) {
    ICtApiObj* object = NewObject();
    if (object == nullptr) return kErrHtsi;
    const std::string document = "<APPLICATION><PID>" + std::to_string(::getpid()) + "</PID><TID>" +
                                 std::to_string(::gettid()) + "</TID><APP_NAME>" +
                                 platform::ProcessProgramName(static_cast<DWORD>(::getpid())) +
                                 "</APP_NAME></APPLICATION>";
    BSTR info = platform::com::BstrFromLatin1(document);
    const HRESULT hr = object->Init(ctn, pn, info);
    SysFreeString(info);
    if (hr != S_OK || ctn == kPresenceTestCtn) {
        object->Release();
        return CtResult(hr);
    }
    std::lock_guard lock(g_lock);
    auto [it, added] = g_terminals.emplace(ctn, object);
    if (!added) {
        // A CTN is opened once; the second object goes again.
        object->Close(ctn);
        object->Release();
        return kErrInvalid;
    }
    return kOk;
}

extern "C" __attribute__((visibility("default"))) signed char CT_data(WORD ctn, BYTE* dad, BYTE* sad, WORD lenc,
                                                                      BYTE* command, WORD* lenr, BYTE* response) {
    if (dad == nullptr || sad == nullptr || lenr == nullptr || response == nullptr || (command == nullptr && lenc > 0))
        return kErrInvalid;
    std::unique_ptr<ICtApiObj, Released> object(Terminal(ctn));
    if (!object) return kErrInvalid;
    std::string hex;
    CMemBlock(command, lenc).ToHexString(hex, lenc, FALSE);
    BSTR in = platform::com::BstrFromLatin1(hex);
    BSTR out = nullptr;
    const HRESULT hr = object->Data(ctn, dad, sad, in, &out);
    SysFreeString(in);
    std::string answer = platform::com::Latin1FromBstr(out);
    SysFreeString(out);
    if (hr != S_OK) return CtResult(hr);
    DWORD length = *lenr;
    std::string canonical = answer;
    if (!HexStrToByteArray(canonical, response, length)) return kErrMemory;
    *lenr = static_cast<WORD>(length);
    return kOk;
}

extern "C" __attribute__((visibility("default"))) signed char CT_close(WORD ctn) {
    ICtApiObj* object = nullptr;
    {
        std::lock_guard lock(g_lock);
        auto it = g_terminals.find(ctn);
        if (it == g_terminals.end()) return kErrInvalid;
        object = it->second;
        g_terminals.erase(it);
    }
    const HRESULT hr = object->Close(ctn);
    object->Release();
    return CtResult(hr);
}

extern "C" __attribute__((visibility("default"))) signed char CT_info(char* request, char* text) {
    if (request == nullptr || text == nullptr) return kErrInvalid;
    std::unique_ptr<ICtApiObj, Released> object(NewObject());
    if (!object) return kErrHtsi;
    BSTR tag = platform::com::BstrFromLatin1(request);
    BSTR data = platform::com::BstrFromLatin1(std::string(text, ::strnlen(text, kInfoBufferSize - 1)));
    const HRESULT number = object->Info(tag, &data);
    SysFreeString(tag);
    const std::string answer = platform::com::Latin1FromBstr(data);
    SysFreeString(data);
    // Info answers its request's plain Win32 number; a failure HRESULT never came from the service.
    if (FAILED(number)) return kErrHtsi;
    if (number != 0 && number != 1) return kErrInvalid;
    if (answer.size() >= kInfoBufferSize) return kErrMemory;
    std::memcpy(text, answer.c_str(), answer.size() + 1);
    return kOk;
}

extern "C" __attribute__((visibility("default"))) LONG ConfigurePorts() { return 1; }
