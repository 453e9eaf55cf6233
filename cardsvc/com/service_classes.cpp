// Class objects and registry entries of CtApiObj and SigAllObj.
#include "cardsvc/com/service_classes.h"

#include "cardsvc/com/ct_api_obj.h"
#include "cardsvc/com/sig_all_obj.h"
#include "platform/com/com_api.h"
#include "platform/com/registration_script.h"
#include "platform/com/type_library.h"

namespace {

// {922F0BB5-E558-412F-AF85-0639839F3821}
constexpr GUID kAppId = {0x922F0BB5, 0xE558, 0x412F, {0xAF, 0x85, 0x06, 0x39, 0x83, 0x9F, 0x38, 0x21}};

// Joins the keys of both classes into one script, CtApiObj first. RegisterClasses and
// UnregisterClasses both build from this table, so a class added here is written and removed
// alike.
platform::com::RegistrationScript ClassesScript(const std::string& modulePath) {
    platform::com::RegistrationScript script;
    const platform::com::ClassRegistration classes[] = {
        {CLSID_CtApiObj, "CtApiObj Class", "CPcScComService.CtApiObj.1", "CPcScComService.CtApiObj", modulePath,
         kAppId, LIBID_CPCSCCOMSERVICELib},
        {CLSID_SigAllObj, "SigAllObj Class", "CPcScComService.SigAllObj.1", "CPcScComService.SigAllObj", modulePath,
         kAppId, LIBID_CPCSCCOMSERVICELib},
    };
    for (const auto& registration : classes) {
        auto part = platform::com::ClassScript(registration);
        script.keys.insert(script.keys.end(), part.keys.begin(), part.keys.end());
    }
    return script;
}

// Takes over the caller's reference to the factory and releases it whether or not the call
// succeeds; COM keeps its own reference while the class object is registered. A cookie of 0 after
// a failure tells RevokeClassObjects that there is nothing to revoke.
HRESULT Register(IClassFactory* factory, REFCLSID clsid, DWORD& cookie) {
    const HRESULT hr = CoRegisterClassObject(clsid, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie);
    factory->Release();
    if (FAILED(hr)) cookie = 0;
    return hr;
}

}  // namespace

// Both class objects or none: when the second registration fails, the first is revoked again, and
// the caller gets the registration's error, not the revoke's result.
HRESULT CServiceClasses::RegisterClassObjects() {
    RegisterServiceInterfaces();
    HRESULT hr = Register(new CComClassFactory<CCtApiObj>(), CLSID_CtApiObj, ctApiCookie_);
    if (FAILED(hr)) return hr;
    hr = Register(new CComClassFactory<CSigAllObj>(), CLSID_SigAllObj, sigAllCookie_);
    if (FAILED(hr)) RevokeClassObjects();
    return hr;
}

// Goes on to the second cookie even when the first revoke fails and returns the last failure.
// Cookies are cleared in either case, so a repeated call does nothing and returns S_OK.
HRESULT CServiceClasses::RevokeClassObjects() {
    HRESULT hr = S_OK;
    for (DWORD* cookie : {&ctApiCookie_, &sigAllCookie_}) {
        if (*cookie == 0) continue;
        const HRESULT revoked = CoRevokeClassObject(*cookie);
        if (FAILED(revoked)) hr = revoked;
        *cookie = 0;
    }
    return hr;
}

// Stops at the first step that fails and returns that step's error.
HRESULT CServiceClasses::RegisterClasses(const std::string& modulePath) {
    HRESULT hr = platform::com::ApplyRegistrationScript(ClassesScript(modulePath));
    if (FAILED(hr)) return hr;
    // The type library the program carries, registered with the program as the file that holds it.
    RegisterServiceInterfaces();
    ITypeLib* library = nullptr;
    hr = platform::com::TypeLibOfDescription(ServiceTypeLibrary(), &library);
    if (FAILED(hr)) return hr;
    // The string and the library reference are owned here; both are freed after RegisterTypeLib
    // whatever its result, which hr already holds.
    BSTR path = platform::com::BstrFromLatin1(modulePath);
    hr = RegisterTypeLib(library, path, nullptr);
    SysFreeString(path);
    library->Release();
    return hr;
}

// The type library is unregistered only once the class keys are gone; if removing them fails, it
// stays registered.
HRESULT CServiceClasses::UnregisterClasses() {
    const HRESULT hr = platform::com::RemoveRegistrationScript(ClassesScript(std::string()));
    if (FAILED(hr)) return hr;
    RegisterServiceInterfaces();
    return UnRegisterTypeLib(LIBID_CPCSCCOMSERVICELib, 1, 0, 0, 0);
}
