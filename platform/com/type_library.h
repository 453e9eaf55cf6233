// Type libraries: what a program that serves dual interfaces says about them (the library's id,
// version and help string, each interface's members with their dispatch ids, names and parameter
// names, the classes), as data beside the interfaces' marshalling tables, and what is made of it:
// the ITypeLib and ITypeInfo objects, the registration under HKEY_CLASSES_ROOT (TypeLib and
// Interface keys), the loading of a registered library, and the late-bound half of a dual
// interface (names to dispatch ids, Invoke with VARIANT arguments) for objects and servers.
// A library loads in a process that carries its description (the server, and a client built with
// its interfaces); there is no binary type-library file.
#pragma once

#include <cstddef>

#include "platform/com/interface_table.h"
#include "platform/com/ole_automation.h"

struct ITypeInfo;
struct ITypeLib;

namespace platform::com {

// One member of an interface: the method of the marshalling table at `method`, its dispatch id,
// name and help string, and its parameters' names. `propertyGet`: a property read (its last
// parameter is the [out, retval] value).
struct TypeMember {
    DISPID id;
    const char* name;
    const char* help;
    std::size_t method;
    bool propertyGet;
    const char* const* paramNames;
};

struct TypeInterface {
    const InterfaceDesc* marshal;  // the interface's id, name and methods
    const char* help;
    const TypeMember* members;
    std::size_t memberCount;
};

struct TypeClass {
    CLSID clsid;
    const char* name;
    const char* help;
    IID defaultInterface;
};

struct TypeLibrary {
    GUID libid;
    const char* name;
    WORD major;
    WORD minor;
    const char* help;
    const TypeInterface* interfaces;
    std::size_t interfaceCount;
    const TypeClass* classes;
    std::size_t classCount;
};

// Makes the description known in this process (once per library id).
void RegisterTypeLibrary(const TypeLibrary& library);
// The description of a dual interface this process knows; null otherwise.
const TypeInterface* FindTypeInterface(REFIID iid);
// The type information of such an interface (one reference); TYPE_E_ELEMENTNOTFOUND otherwise.
HRESULT TypeInfoOfInterface(REFIID iid, ITypeInfo** info);

// The library of a description (as a program's own type library resource gives it).
HRESULT TypeLibOfDescription(const TypeLibrary& library, ITypeLib** out);

// The late-bound calls of a dual interface `itf` (the object's pointer of that interface), served
// from its description, as a dual interface's IDispatch answers them.
HRESULT DispatchGetIDsOfNames(const TypeInterface& type, REFIID riid, LPOLESTR* names, UINT count, DISPID* ids);
// Arguments are coerced to the parameters' types ([in]) or must be references of their type or to a
// VARIANT ([out], [in, out]); a member's failure is DISP_E_EXCEPTION with its HRESULT in the
// EXCEPINFO's scode, its success code (the service's plain numbers among them) the call's result.
HRESULT DispatchInvoke(void* itf, const TypeInterface& type, DISPID member, REFIID riid, WORD flags,
                       DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception, UINT* argError);

}  // namespace platform::com

struct ITypeLib;

struct ITypeInfo : IUnknown {
    // The interface's id and member count (in place of GetTypeAttr's record).
    virtual HRESULT GetGuid(GUID* guid) = 0;
    virtual HRESULT GetFuncCount(UINT* count) = 0;
    // Name and help string of a member, or of the interface itself for MEMBERID_NIL.
    virtual HRESULT GetDocumentation(MEMBERID id, BSTR* name, BSTR* docString, DWORD* helpContext, BSTR* helpFile) = 0;
    virtual HRESULT GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) = 0;
    virtual HRESULT Invoke(void* instance, MEMBERID id, WORD flags, DISPPARAMS* params, VARIANT* result,
                           EXCEPINFO* exception, UINT* argError) = 0;
    virtual HRESULT GetContainingTypeLib(ITypeLib** library, UINT* index) = 0;

protected:
    ~ITypeInfo() = default;
};

struct ITypeLib : IUnknown {
    virtual UINT GetTypeInfoCount() = 0;
    virtual HRESULT GetTypeInfo(UINT index, ITypeInfo** info) = 0;
    virtual HRESULT GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** info) = 0;
    // Name and help string of a type, or of the library itself for index -1.
    virtual HRESULT GetDocumentation(INT index, BSTR* name, BSTR* docString, DWORD* helpContext, BSTR* helpFile) = 0;
    // Library id and version (in place of GetLibAttr's record).
    virtual HRESULT GetLibAttr(GUID* libid, WORD* major, WORD* minor) = 0;

protected:
    ~ITypeLib() = default;
};

// TypeLib\{libid}\<major>.<minor> (the help string, "0\win32" the file that holds the library,
// FLAGS, HELPDIR) and Interface\{iid} of every dual interface (name, the automation marshaller's
// proxy class, its library and version). Privileged users only.
HRESULT RegisterTypeLib(ITypeLib* library, LPCOLESTR fullPath, LPCOLESTR helpDir);
HRESULT UnRegisterTypeLib(REFGUID libid, WORD major, WORD minor, LCID lcid, int sysKind);
// A library registered with that version whose description this process carries:
// TYPE_E_LIBNOTREGISTERED when the registry has none, TYPE_E_CANTLOADLIBRARY when this process
// does not know it.
HRESULT LoadRegTypeLib(REFGUID libid, WORD major, WORD minor, LCID lcid, ITypeLib** library);
