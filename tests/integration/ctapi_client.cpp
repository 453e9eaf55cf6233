// A CT-API program for the PC/SC service's COM tests, run as the test's user or (with "--as-uid
// <n>", run so only by root) another local user:
//   info <request> <text> <file>     CT_info of ctcore32; the answer text goes to <file>; exit 0, or
//                                    the CT-API result as a byte (255 for -1, 128 for -128)
//   bind <port> <ready-event>        CT_init of CTN 1 on the port, then sets the event and waits
//                                    to be killed
//   forge <port> <pid> <ready-event> binds a CtApiObj of the service itself with a document that
//                                    names another process, then sets the event and waits
//   sigall <port> set|verify <hex>   SetAuthCode or VerifyAuthCode of a SigAllObj on the port; exit
//                                    with the method's number (0 for a set; 0 matched, 1 not)
//   sigall-invoke <port> set|verify <hex>  the same by name through the object's IDispatch
//   com-info <request> <text> <file> Info of a CtApiObj of the service; the answer to <file>, exit
//                                    with the number as a byte
//   com-info-invoke <request> <text> <file>  the same by name through the object's IDispatch
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "cardsvc/com/com_interfaces.h"
#include "common/cardaccess/ctapi_entry_points.h"
#include "platform/base/library.h"
#include "platform/client/objects/synch.h"
#include "platform/com/bstr.h"
#include "platform/com/ole_automation.h"

namespace {

template <typename F>
F Bind(HMODULE library, const char* name) {
    return reinterpret_cast<F>(GetProcAddress(library, name));
}

// An object of the service's class, in the multithreaded apartment; null when it cannot be had.
template <typename T>
T* ServiceObject(const CLSID& clsid, const IID& iid) {
    RegisterServiceInterfaces();
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return nullptr;
    T* object = nullptr;
    if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, iid, reinterpret_cast<void**>(&object))))
        return nullptr;
    return object;
}

// A method of `object` called by name with `args` (in their order); the call's result (the
// method's failure as its HRESULT), or 7 when the name is unknown.
HRESULT ByName(IDispatch* object, const char16_t* name, std::vector<VARIANT> args) {
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    DISPID id = 0;
    if (FAILED(object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id))) return 7;
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
    EXCEPINFO exception{};
    const HRESULT hr = object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, nullptr, &exception,
                                      nullptr);
    SysFreeString(exception.bstrSource);
    SysFreeString(exception.bstrDescription);
    return hr == DISP_E_EXCEPTION ? exception.scode : hr;
}

VARIANT Number(LONG value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = value;
    return v;
}

VARIANT Text(const std::string& text) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = platform::com::BstrFromLatin1(text);
    return v;
}

int Ready(const std::string& name) {
    HANDLE event = OpenEventA(EVENT_MODIFY_STATE, FALSE, name.c_str());
    if (event == nullptr || !SetEvent(event)) return 3;
    for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 2 && args[0] == "--as-uid") {
        const uid_t uid = static_cast<uid_t>(std::atoi(args[1].c_str()));
        if (::setgid(uid) != 0 || ::setuid(uid) != 0) return 90;
        args.erase(args.begin(), args.begin() + 2);
    }
    const auto arg = [&](std::size_t i) { return i < args.size() ? args[i] : std::string(); };
    if (arg(0) == "forge") {
        ICtApiObj* object = ServiceObject<ICtApiObj>(CLSID_CtApiObj, IID_ICtApiObj);
        if (object == nullptr) return 5;
        BSTR info = platform::com::BstrFromLatin1("<APPLICATION><PID>" + arg(2) +
                                                  "</PID><TID>1</TID><APP_NAME>forged</APP_NAME></APPLICATION>");
        const HRESULT hr = object->Init(1, static_cast<USHORT>(std::atoi(arg(1).c_str())), info);
        SysFreeString(info);
        if (hr != S_OK) return 6;
        return Ready(arg(3));
    }
    if (arg(0) == "sigall") {
        ISigAllObj* object = ServiceObject<ISigAllObj>(CLSID_SigAllObj, IID_ISigAllObj);
        if (object == nullptr) return 5;
        if (object->Init(static_cast<ULONG>(std::atoi(arg(1).c_str()))) != 0) return 6;
        BSTR code = platform::com::BstrFromLatin1(arg(3));
        const HRESULT result = arg(2) == "set" ? object->SetAuthCode(code) : object->VerifyAuthCode(code);
        SysFreeString(code);
        object->Close();
        object->Release();
        return static_cast<int>(result);
    }
    if (arg(0) == "sigall-invoke") {
        ISigAllObj* object = ServiceObject<ISigAllObj>(CLSID_SigAllObj, IID_ISigAllObj);
        if (object == nullptr) return 5;
        if (ByName(object, u"Init", {Number(std::atoi(arg(1).c_str()))}) != 0) return 6;
        VARIANT code = Text(arg(3));
        const HRESULT result = ByName(object, arg(2) == "set" ? u"SetAuthCode" : u"VerifyAuthCode", {code});
        VariantClear(&code);
        ByName(object, u"Close", {});
        object->Release();
        return static_cast<int>(result);
    }
    if (arg(0) == "com-info" || arg(0) == "com-info-invoke") {
        ICtApiObj* object = ServiceObject<ICtApiObj>(CLSID_CtApiObj, IID_ICtApiObj);
        if (object == nullptr) return 5;
        BSTR tag = platform::com::BstrFromLatin1(arg(1));
        BSTR data = platform::com::BstrFromLatin1(arg(2));
        HRESULT result = 0;
        if (arg(0) == "com-info") {
            result = object->Info(tag, &data);
        } else {
            // The text by reference to a VARIANT, as a script passes its variable.
            VARIANT text;
            VariantInit(&text);
            text.vt = VT_BSTR;
            text.bstrVal = data;
            VARIANT byRef;
            VariantInit(&byRef);
            byRef.vt = VT_BYREF | VT_VARIANT;
            byRef.pvarVal = &text;
            VARIANT tagArg;
            VariantInit(&tagArg);
            tagArg.vt = VT_BSTR;
            tagArg.bstrVal = tag;
            result = ByName(object, u"Info", {tagArg, byRef});
            data = text.vt == VT_BSTR ? text.bstrVal : nullptr;
        }
        std::ofstream(arg(3)) << platform::com::Latin1FromBstr(data);
        SysFreeString(tag);
        SysFreeString(data);
        object->Release();
        return static_cast<int>(result) & 0xFF;
    }
    HMODULE library = LoadLibraryA("ctcore32.dll");
    if (library == nullptr) return 2;
    if (arg(0) == "info") {
        auto info = Bind<PFN_CT_INFO>(library, "CT_info");
        std::string request = arg(1);
        std::vector<char> text(64000, '\0');
        arg(2).copy(text.data(), text.size() - 1);
        const int result = info(request.data(), text.data());
        std::ofstream(arg(3)) << text.data();
        return result & 0xFF;
    }
    if (arg(0) == "bind") {
        auto init = Bind<PFN_CT_INIT>(library, "CT_init");
        const int result = init(1, static_cast<WORD>(std::atoi(arg(1).c_str())));
        if (result != 0) return result & 0xFF;
        return Ready(arg(2));
    }
    return 1;
}
