// Type libraries from their descriptions: the objects, the registration, the loading and the
// late-bound calls of dual interfaces.
#include "platform/com/type_library.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/base/error.h"
#include "platform/base/text_case.h"
#include "platform/com/bstr.h"
#include "platform/com/registration_script.h"
#include "platform/registry/registry.h"

namespace platform::com {
namespace {

// The automation marshaller's proxy class, named for every dual interface a library registers.
constexpr const char* kAutomationProxy = "{00020424-0000-0000-C000-000000000046}";

// Holds plain pointers to the descriptions, so a library's description must live as long as the
// process may look it up.
struct Known {
    std::mutex mutex;
    std::map<std::string, const TypeLibrary*> libraries;    // by library id
    std::map<std::string, const TypeInterface*> interfaces;  // by interface id
};
// Created at first use and never deleted, so lookups still work while other static objects are
// being destroyed at exit.
Known& TheKnown() {
    static auto* known = new Known;
    return *known;
}

const TypeLibrary* FindLibrary(REFGUID libid) {
    Known& known = TheKnown();
    std::lock_guard lock(known.mutex);
    auto it = known.libraries.find(GuidText(libid));
    return it == known.libraries.end() ? nullptr : it->second;
}

// Characters above 0xFF have no Latin-1 byte and become '?', so 0x00E9 stays the byte E9 while
// 0x0416 turns into '?'. Null gives an empty string.
std::string Narrow(LPCOLESTR text) {
    std::string out;
    for (; text != nullptr && *text != 0; ++text) out += *text <= 0xFF ? static_cast<char>(*text) : '?';
    return out;
}

// Null becomes an empty BSTR, so a member or library without a help text still yields a string.
BSTR Wide(const char* text) { return BstrFromLatin1(text == nullptr ? "" : text); }

VARTYPE TypeOf(ParamKind kind) {
    switch (kind) {
    case ParamKind::U8: return VT_UI1;
    case ParamKind::U16: return VT_UI2;
    case ParamKind::U32: return VT_UI4;
    case ParamKind::I32: return VT_I4;
    case ParamKind::Bstr: return VT_BSTR;
    }
    return VT_EMPTY;
}

// One parameter's room for the call, which owns the BSTR it holds.
struct Arg : ParamSlot {
    // Takes the value of `v`, which is of the kind's type (its BSTR with it).
    void Take(ParamKind kind, VARIANT& v) {
        switch (kind) {
        case ParamKind::U8: u8 = v.bVal; break;
        case ParamKind::U16: u16 = v.uiVal; break;
        case ParamKind::U32: u32 = v.ulVal; break;
        case ParamKind::I32: i32 = v.lVal; break;
        case ParamKind::Bstr:
            // Frees what the slot held before, then takes over the string. Marking the VARIANT
            // empty leaves the slot as the one owner, so clearing the VARIANT later cannot free
            // the string a second time.
            SysFreeString(bstr);
            bstr = v.bstrVal;
            v.vt = VT_EMPTY;
            break;
        }
    }
    // The value as a VARIANT of the kind's type (its BSTR given away).
    VARIANT Give(ParamKind kind) {
        VARIANT v;
        VariantInit(&v);
        v.vt = TypeOf(kind);
        switch (kind) {
        case ParamKind::U8: v.bVal = u8; break;
        case ParamKind::U16: v.uiVal = u16; break;
        case ParamKind::U32: v.ulVal = u32; break;
        case ParamKind::I32: v.lVal = i32; break;
        case ParamKind::Bstr:
            v.bstrVal = bstr;
            // Ownership moves into the VARIANT; were the pointer kept, the destructor would free a
            // string that the receiver now owns.
            bstr = nullptr;
            break;
        }
        return v;
    }
    // The value into a reference of the kind's exact type.
    void GiveTo(ParamKind kind, void* target) {
        switch (kind) {
        case ParamKind::U8: *static_cast<BYTE*>(target) = u8; break;
        case ParamKind::U16: *static_cast<USHORT*>(target) = u16; break;
        case ParamKind::U32: *static_cast<ULONG*>(target) = u32; break;
        case ParamKind::I32: *static_cast<LONG*>(target) = i32; break;
        case ParamKind::Bstr: {
            auto* text = static_cast<BSTR*>(target);
            // The caller's old string is freed before the new one replaces it, as an [in, out]
            // BSTR requires; the slot then forgets the string it gave away.
            SysFreeString(*text);
            *text = bstr;
            bstr = nullptr;
            break;
        }
        }
    }
    // Frees whatever was not given away, which covers each early return of DispatchInvoke as well
    // as strings passed as [in].
    ~Arg() { SysFreeString(bstr); }
};

class TypeLibObject;

// An interface's or a class's type information.
class TypeInfoObject final : public ITypeInfo {
public:
    // The index must be below the library's interfaces and classes together, which GetTypeInfo
    // checks. Interfaces come first: with 2 interfaces and 1 class, 0 and 1 are interfaces and 2
    // is the class. The count starts at one, and that reference belongs to whoever asked for the
    // object.
    TypeInfoObject(const TypeLibrary& library, UINT index) : library_(library), index_(index) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        if (riid != IID_IUnknown) return E_NOINTERFACE;
        *ppv = static_cast<ITypeInfo*>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        // The new count is kept in a local because refs_ must not be read once the object has
        // deleted itself.
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }
    HRESULT GetGuid(GUID* guid) override {
        if (guid == nullptr) return E_INVALIDARG;
        *guid = Interface() != nullptr ? Interface()->marshal->iid : Class()->clsid;
        return S_OK;
    }
    HRESULT GetFuncCount(UINT* count) override {
        if (count == nullptr) return E_INVALIDARG;
        *count = Interface() != nullptr ? static_cast<UINT>(Interface()->memberCount) : 0;
        return S_OK;
    }
    HRESULT GetDocumentation(MEMBERID id, BSTR* name, BSTR* docString, DWORD* helpContext, BSTR* helpFile) override {
        const char* itemName = nullptr;
        const char* help = nullptr;
        // MEMBERID_NIL asks about the interface or class itself, any other id about a member. A
        // class has no members here, so every other id ends in TYPE_E_ELEMENTNOTFOUND.
        if (id == MEMBERID_NIL) {
            itemName = Interface() != nullptr ? Interface()->marshal->name : Class()->name;
            help = Interface() != nullptr ? Interface()->help : Class()->help;
        } else if (Interface() != nullptr) {
            for (std::size_t i = 0; i < Interface()->memberCount; ++i)
                if (Interface()->members[i].id == id) {
                    itemName = Interface()->members[i].name;
                    help = Interface()->members[i].help;
                }
        }
        if (itemName == nullptr) return TYPE_E_ELEMENTNOTFOUND;
        // Each output may be null when the caller does not want it. The strings are new ones that
        // the caller must free.
        if (name != nullptr) *name = Wide(itemName);
        if (docString != nullptr) *docString = Wide(help);
        if (helpContext != nullptr) *helpContext = 0;
        if (helpFile != nullptr) *helpFile = nullptr;
        return S_OK;
    }
    HRESULT GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) override {
        if (Interface() == nullptr) return DISP_E_UNKNOWNNAME;
        return DispatchGetIDsOfNames(*Interface(), IID_NULL, names, count, ids);
    }
    HRESULT Invoke(void* instance, MEMBERID id, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception,
                   UINT* argError) override {
        if (Interface() == nullptr) return DISP_E_MEMBERNOTFOUND;
        if (instance == nullptr) return E_INVALIDARG;
        return DispatchInvoke(instance, *Interface(), id, IID_NULL, flags, params, result, exception, argError);
    }
    HRESULT GetContainingTypeLib(ITypeLib** library, UINT* index) override;

private:
    const TypeInterface* Interface() const {
        return index_ < library_.interfaceCount ? &library_.interfaces[index_] : nullptr;
    }
    // Valid only when Interface() gives null, since the subtraction would otherwise wrap below
    // zero; the callers test that first.
    const TypeClass* Class() const { return &library_.classes[index_ - library_.interfaceCount]; }

    const TypeLibrary& library_;
    const UINT index_;
    std::atomic<ULONG> refs_{1};
};

class TypeLibObject final : public ITypeLib {
public:
    explicit TypeLibObject(const TypeLibrary& library) : library_(library) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        if (riid != IID_IUnknown) return E_NOINTERFACE;
        *ppv = static_cast<ITypeLib*>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }
    UINT GetTypeInfoCount() override { return static_cast<UINT>(library_.interfaceCount + library_.classCount); }
    HRESULT GetTypeInfo(UINT index, ITypeInfo** info) override {
        if (info == nullptr) return E_INVALIDARG;
        *info = nullptr;
        if (index >= GetTypeInfoCount()) return TYPE_E_ELEMENTNOTFOUND;
        *info = new TypeInfoObject(library_, index);
        return S_OK;
    }
    HRESULT GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** info) override {
        if (info == nullptr) return E_INVALIDARG;
        *info = nullptr;
        for (UINT i = 0; i < library_.interfaceCount; ++i)
            if (library_.interfaces[i].marshal->iid == guid) return GetTypeInfo(i, info);
        // Class positions follow the interfaces in the library's numbering, so with 3 interfaces
        // the first class has index 3.
        for (UINT i = 0; i < library_.classCount; ++i)
            if (library_.classes[i].clsid == guid) return GetTypeInfo(static_cast<UINT>(library_.interfaceCount) + i, info);
        return TYPE_E_ELEMENTNOTFOUND;
    }
    HRESULT GetDocumentation(INT index, BSTR* name, BSTR* docString, DWORD* helpContext, BSTR* helpFile) override {
        // Index -1 means the library itself. Any other index is answered by a temporary type
        // information object, released again before returning.
        if (index == -1) {
            if (name != nullptr) *name = Wide(library_.name);
            if (docString != nullptr) *docString = Wide(library_.help);
            if (helpContext != nullptr) *helpContext = 0;
            if (helpFile != nullptr) *helpFile = nullptr;
            return S_OK;
        }
        ITypeInfo* info = nullptr;
        if (index < 0) return TYPE_E_ELEMENTNOTFOUND;
        HRESULT hr = GetTypeInfo(static_cast<UINT>(index), &info);
        if (FAILED(hr)) return hr;
        hr = info->GetDocumentation(MEMBERID_NIL, name, docString, helpContext, helpFile);
        info->Release();
        return hr;
    }
    HRESULT GetLibAttr(GUID* libid, WORD* major, WORD* minor) override {
        if (libid != nullptr) *libid = library_.libid;
        if (major != nullptr) *major = library_.major;
        if (minor != nullptr) *minor = library_.minor;
        return S_OK;
    }

private:
    const TypeLibrary& library_;
    std::atomic<ULONG> refs_{1};
};

// Defined down here because it needs the complete TypeLibObject. The caller gets a new object with
// its own reference, not the one the type information may have come from; both read the same
// description.
HRESULT TypeInfoObject::GetContainingTypeLib(ITypeLib** library, UINT* index) {
    if (library != nullptr) *library = new TypeLibObject(library_);
    if (index != nullptr) *index = index_;
    return S_OK;
}

// Both numbers are hexadecimal, as type library keys in the registry are: version 1.10 becomes
// "1.a". The longest text, "ffff.ffff", takes 10 bytes with its terminator and fits the buffer.
std::string VersionText(WORD major, WORD minor) {
    char text[16];
    std::snprintf(text, sizeof text, "%x.%x", major, minor);
    return text;
}

}  // namespace

void RegisterTypeLibrary(const TypeLibrary& library) {
    Known& known = TheKnown();
    std::lock_guard lock(known.mutex);
    // The first description of a library id wins. Registering again changes nothing, so
    // TypeLibOfDescription can call this each time.
    if (!known.libraries.try_emplace(GuidText(library.libid), &library).second) return;
    for (std::size_t i = 0; i < library.interfaceCount; ++i)
        known.interfaces.try_emplace(GuidText(library.interfaces[i].marshal->iid), &library.interfaces[i]);
}

const TypeInterface* FindTypeInterface(REFIID iid) {
    Known& known = TheKnown();
    std::lock_guard lock(known.mutex);
    auto it = known.interfaces.find(GuidText(iid));
    return it == known.interfaces.end() ? nullptr : it->second;
}

HRESULT TypeLibOfDescription(const TypeLibrary& library, ITypeLib** out) {
    if (out == nullptr) return E_INVALIDARG;
    // Makes the description findable by id first; RegisterTypeLib and LoadRegTypeLib look it up
    // that way and fail with TYPE_E_CANTLOADLIBRARY when it is unknown.
    RegisterTypeLibrary(library);
    *out = new TypeLibObject(library);
    return S_OK;
}

HRESULT TypeInfoOfInterface(REFIID iid, ITypeInfo** info) {
    if (info == nullptr) return E_INVALIDARG;
    *info = nullptr;
    Known& known = TheKnown();
    std::lock_guard lock(known.mutex);
    // Walks the libraries and not the interface map, because the object needs the library and the
    // position within it, and the map gives neither.
    for (const auto& [id, library] : known.libraries)
        for (UINT i = 0; i < library->interfaceCount; ++i)
            if (library->interfaces[i].marshal->iid == iid) {
                *info = new TypeInfoObject(*library, i);
                return S_OK;
            }
    return TYPE_E_ELEMENTNOTFOUND;
}

HRESULT DispatchGetIDsOfNames(const TypeInterface& type, REFIID riid, LPOLESTR* names, UINT count, DISPID* ids) {
    if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
    if (count == 0) return S_OK;
    if (names == nullptr || ids == nullptr) return E_INVALIDARG;
    // All ids are set to unknown before the search, so a failing call leaves no stale id behind,
    // and the names that were not found can be told from the others.
    for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
    const TypeMember* member = nullptr;
    const std::string wanted = Narrow(names[0]);
    for (std::size_t i = 0; i < type.memberCount && member == nullptr; ++i)
        if (EqualNoCase(type.members[i].name, wanted)) member = &type.members[i];
    if (member == nullptr) return DISP_E_UNKNOWNNAME;
    ids[0] = member->id;
    // Further names are the member's parameters: each gets its position.
    HRESULT hr = S_OK;
    const MethodDesc& method = type.marshal->methods[member->method];
    // For a member with id 5 and parameters "a" and "b", the names {member, "b"} give the ids {5,
    // 1}. A name that matches nothing keeps DISPID_UNKNOWN and turns the result into
    // DISP_E_UNKNOWNNAME, but the remaining names are still looked up.
    for (UINT i = 1; i < count; ++i) {
        const std::string name = Narrow(names[i]);
        for (std::size_t p = 0; p < method.paramCount; ++p)
            if (member->paramNames != nullptr && EqualNoCase(member->paramNames[p], name)) ids[i] = static_cast<DISPID>(p);
        if (ids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
}

// Turns a late-bound call into a direct one in four steps: find the member, match the arguments to
// its parameters, convert them into typed slots whose addresses the thunk receives, and copy the
// outputs back. Everything is checked before the thunk runs, so a wrong count, name or type means
// that the member was not called and no reference of the caller's was written.
HRESULT DispatchInvoke(void* itf, const TypeInterface& type, DISPID memberId, REFIID riid, WORD flags,
                       DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception, UINT* argError) {
    if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
    const TypeMember* member = nullptr;
    for (std::size_t i = 0; i < type.memberCount && member == nullptr; ++i)
        if (type.members[i].id == memberId) member = &type.members[i];
    if (member == nullptr) return DISP_E_MEMBERNOTFOUND;
    // Only the bit that fits the member has to be set, so a caller that passes DISPATCH_METHOD and
    // DISPATCH_PROPERTYGET together reaches either sort.
    if ((flags & (member->propertyGet ? DISPATCH_PROPERTYGET : DISPATCH_METHOD)) == 0) return DISP_E_MEMBERNOTFOUND;
    if (params == nullptr) return E_INVALIDARG;
    if ((params->cArgs > 0 && params->rgvarg == nullptr) || params->cNamedArgs > params->cArgs ||
        (params->cNamedArgs > 0 && params->rgdispidNamedArgs == nullptr))
        return E_INVALIDARG;
    const MethodDesc& method = type.marshal->methods[member->method];
    if (method.paramCount > kMaxParams) return E_UNEXPECTED;
    // A property's last parameter is its [retval], which the caller does not pass: a getter with 2
    // parameters expects 1 argument. There are no optional arguments, so the count must match
    // exactly.
    const std::size_t visible = method.paramCount - (member->propertyGet ? 1 : 0);
    if (params->cArgs != visible) return DISP_E_BADPARAMCOUNT;

    // Which argument is which parameter: the named ones first in rgvarg, the positional ones after
    // them, the last one first.
    int source[kMaxParams];
    for (int& s : source) s = -1;
    const UINT positional = params->cArgs - params->cNamedArgs;
    // With 3 arguments, one of them named, the 2 positional ones lie in rgvarg[2] and rgvarg[1]:
    // source[0] becomes 2 and source[1] becomes 1. The named one is rgvarg[0] and must then name
    // position 2.
    for (UINT i = 0; i < positional; ++i) source[i] = static_cast<int>(params->cArgs - 1 - i);
    for (UINT n = 0; n < params->cNamedArgs; ++n) {
        const DISPID position = params->rgdispidNamedArgs[n];
        // Refuses a position outside the visible parameters and one that is already filled. As the
        // count equals the number of visible parameters and none is filled twice, no source below
        // visible is still -1 after this loop.
        if (position < 0 || static_cast<std::size_t>(position) >= visible || source[position] != -1) {
            if (argError != nullptr) *argError = n;
            return DISP_E_PARAMNOTFOUND;
        }
        source[position] = static_cast<int>(n);
    }

    // The slots own the converted values for the whole call, and args holds their addresses, so
    // the slots must not move or end before the outputs are copied back.
    Arg slots[kMaxParams];
    void* args[kMaxParams] = {};
    // Reports the argument's index in rgvarg, not the parameter's position: with 3 positional
    // arguments, a bad first parameter is reported as 2.
    auto mismatch = [argError](int at) {
        if (argError != nullptr) *argError = static_cast<UINT>(at);
        return DISP_E_TYPEMISMATCH;
    };
    for (std::size_t i = 0; i < method.paramCount; ++i) {
        const ParamDesc& param = method.params[i];
        args[i] = slots[i].Address(param.kind);
        // The [retval] gets a slot for the member to write to, but has no argument to convert and
        // no entry in source.
        if (i >= visible) continue;  // the [retval]
        const VARTYPE vt = TypeOf(param.kind);
        VARIANT& given = params->rgvarg[source[i]];
        if (param.dir == ParamDir::In) {
            VARIANT coerced;
            VariantInit(&coerced);
            // Converts into a separate VARIANT, so the caller's argument stays as it was, and a
            // number given as text, for example, can still serve a numeric parameter.
            if (FAILED(VariantChangeType(&coerced, &given, 0, vt))) return mismatch(source[i]);
            slots[i].Take(param.kind, coerced);
            continue;
        }
        // An output needs a reference to write through: either one of exactly the parameter's type
        // or one to a VARIANT that is not itself a reference. Anything else is a type mismatch,
        // because the value could not be given back.
        if (given.vt == (VT_BYREF | vt) && given.byref != nullptr) {
            // An [in, out] parameter starts with a converted copy of the caller's value; a plain
            // output starts with nothing from the caller, whatever the reference holds.
            if (param.dir == ParamDir::InOut) {
                VARIANT coerced;
                VariantInit(&coerced);
                if (FAILED(VariantChangeType(&coerced, &given, 0, vt))) return mismatch(source[i]);
                slots[i].Take(param.kind, coerced);
            }
        } else if (given.vt == (VT_BYREF | VT_VARIANT) && given.pvarVal != nullptr &&
                   (given.pvarVal->vt & VT_BYREF) == 0) {
            if (param.dir == ParamDir::InOut) {
                VARIANT coerced;
                VariantInit(&coerced);
                if (FAILED(VariantChangeType(&coerced, given.pvarVal, 0, vt))) return mismatch(source[i]);
                slots[i].Take(param.kind, coerced);
            }
        } else {
            return mismatch(source[i]);
        }
    }

    // The slots have the exact types by now, so the thunk can read and write through the addresses
    // without further checks.
    const HRESULT hr = method.thunk(itf, args);

    // What the member gave back reaches the caller's references, as it would through the interface.
    for (std::size_t i = 0; i < visible; ++i) {
        const ParamDesc& param = method.params[i];
        if (param.dir == ParamDir::In) continue;
        VARIANT& given = params->rgvarg[source[i]];
        if (given.vt == (VT_BYREF | VT_VARIANT)) {
            // Releases the old content first, or a string in the caller's VARIANT would leak when
            // it is overwritten. The new value has the parameter's own type, whatever type was
            // there before.
            VariantClear(given.pvarVal);
            *given.pvarVal = slots[i].Give(param.kind);
        } else {
            slots[i].GiveTo(param.kind, given.byref);
        }
    }
    if (result != nullptr) {
        VariantInit(result);
        // The [retval] sits right after the visible parameters, so visible is its index. For a
        // method, or after a failure, the result stays VT_EMPTY.
        if (member->propertyGet && SUCCEEDED(hr)) *result = slots[visible].Give(method.params[visible].kind);
    }
    if (FAILED(hr)) {
        if (exception != nullptr) {
            // The cleared structure has null strings, so the caller finds nothing to free; the
            // member's own error is in scode, while the return value says only DISP_E_EXCEPTION.
            // The outputs above were copied back even in this case.
            std::memset(exception, 0, sizeof *exception);
            exception->scode = hr;
        }
        return DISP_E_EXCEPTION;
    }
    return hr;
}

}  // namespace platform::com

using namespace platform::com;

HRESULT RegisterTypeLib(ITypeLib* library, LPCOLESTR fullPath, LPCOLESTR helpDir) {
    if (library == nullptr || fullPath == nullptr) return E_INVALIDARG;
    GUID libid{};
    WORD major = 0, minor = 0;
    library->GetLibAttr(&libid, &major, &minor);
    // The object supplies just the id and version; names, help text and interfaces come from the
    // description known under that id.
    const TypeLibrary* description = FindLibrary(libid);
    if (description == nullptr) return TYPE_E_CANTLOADLIBRARY;
    const std::string path = Narrow(fullPath);
    // Without a help folder the program's own is used, with its separator: "/opt/srv/app" gives
    // "/opt/srv/". A path without a separator gives an empty text, as npos + 1 is 0.
    std::string folder = helpDir != nullptr ? Narrow(helpDir) : path.substr(0, path.find_last_of("\\/") + 1);
    const std::string version = "TypeLib\\" + GuidText(libid) + "\\" + VersionText(major, minor);
    RegistrationScript script;
    script.keys = {
        {version, {{"", description->help}}},
        {version + "\\FLAGS", {{"", "0"}}},
        {version + "\\0\\win32", {{"", path}}},
        {version + "\\HELPDIR", {{"", folder}}},
    };
    for (std::size_t i = 0; i < description->interfaceCount; ++i) {
        const std::string key = "Interface\\" + GuidText(description->interfaces[i].marshal->iid);
        script.keys.push_back({key, {{"", description->interfaces[i].marshal->name}}});
        script.keys.push_back({key + "\\ProxyStubClsid32", {{"", kAutomationProxy}}});
        script.keys.push_back({key + "\\TypeLib", {{"", GuidText(libid)}, {"Version", VersionText(major, minor)}}});
    }
    return ApplyRegistrationScript(script);
}

HRESULT UnRegisterTypeLib(REFGUID libid, WORD major, WORD minor, LCID /*lcid*/, int /*sysKind*/) {
    RegistrationScript script;
    // The version's key is enough, because removal takes everything below it: FLAGS, the win32
    // path and HELPDIR. The same holds for the interface keys and their subkeys.
    script.keys.push_back({"TypeLib\\" + GuidText(libid) + "\\" + VersionText(major, minor), {}});
    // The interface ids are known only from the description, so in a process that has not
    // registered the library just the version's key is removed.
    if (const TypeLibrary* description = FindLibrary(libid))
        for (std::size_t i = 0; i < description->interfaceCount; ++i)
            script.keys.push_back({"Interface\\" + GuidText(description->interfaces[i].marshal->iid), {}});
    const HRESULT hr = RemoveRegistrationScript(script);
    if (FAILED(hr)) return hr;
    // The library's key goes with its last version.
    HKEY key = nullptr;
    const std::string libraryKey = "TypeLib\\" + GuidText(libid);
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, libraryKey.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
        char name[256];
        DWORD length = sizeof name;
        // One subkey is enough to tell: after 1.0 is removed, a remaining 1.1 is found at index 0
        // and the library's key stays.
        const bool empty = RegEnumKeyExA(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS;
        RegCloseKey(key);
        if (empty) RegDeleteTreeA(HKEY_CLASSES_ROOT, libraryKey.c_str());
    }
    return S_OK;
}

HRESULT LoadRegTypeLib(REFGUID libid, WORD major, WORD minor, LCID /*lcid*/, ITypeLib** library) {
    if (library == nullptr) return E_INVALIDARG;
    *library = nullptr;
    const std::string file = "TypeLib\\" + GuidText(libid) + "\\" + VersionText(major, minor) + "\\0\\win32";
    HKEY key = nullptr;
    // The key is opened only to learn that this version is registered; the path stored there is
    // not read, and the contents come from the description this process holds. A registered
    // library without one gives TYPE_E_CANTLOADLIBRARY, not TYPE_E_LIBNOTREGISTERED.
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, file.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return TYPE_E_LIBNOTREGISTERED;
    RegCloseKey(key);
    const TypeLibrary* description = FindLibrary(libid);
    if (description == nullptr) return TYPE_E_CANTLOADLIBRARY;
    *library = new TypeLibObject(*description);
    return S_OK;
}
