// What every COM object and class object of the service shares: the reference count, the module
// lock an object holds while it lives, IUnknown and IDispatch (answered from the interface's type
// library: names, dispatch ids and Invoke reach the same methods a caller through the interface
// reaches), and the class factory that makes them. Not a COM runtime: platform/com is.
#pragma once

#include <atomic>

#include "platform/com/com_api.h"
#include "platform/com/com_module.h"
#include "platform/com/type_library.h"

template <typename Interface, const IID& InterfaceId>
class CComObjectBase : public Interface {
public:
    CComObjectBase() {
        if (CComModule* module = platform::com::CurrentModule()) {
            module->Lock();
            module_ = module;
        }
    }
    virtual ~CComObjectBase() = default;

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        if (riid != IID_IUnknown && riid != IID_IDispatch && riid != InterfaceId) return E_NOINTERFACE;
        *ppv = static_cast<Interface*>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        const ULONG left = --refs_;
        if (left == 0) {
            CComModule* module = module_;
            delete this;
            if (module != nullptr) module->Unlock();
        }
        return left;
    }
    HRESULT GetTypeInfoCount(UINT* count) override {
        if (count == nullptr) return E_POINTER;
        *count = platform::com::FindTypeInterface(InterfaceId) != nullptr ? 1 : 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT index, LCID, ITypeInfo** info) override {
        if (info == nullptr) return E_POINTER;
        *info = nullptr;
        if (index != 0) return DISP_E_BADINDEX;
        return platform::com::TypeInfoOfInterface(InterfaceId, info);
    }
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
        const platform::com::TypeInterface* type = platform::com::FindTypeInterface(InterfaceId);
        if (type == nullptr) return E_NOTIMPL;
        return platform::com::DispatchGetIDsOfNames(*type, riid, names, count, ids);
    }
    HRESULT Invoke(DISPID member, REFIID riid, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* exception, UINT* argError) override {
        const platform::com::TypeInterface* type = platform::com::FindTypeInterface(InterfaceId);
        if (type == nullptr) return E_NOTIMPL;
        return platform::com::DispatchInvoke(static_cast<Interface*>(this), *type, member, riid, flags, params, result,
                                             exception, argError);
    }

private:
    CComModule* module_ = nullptr;
    std::atomic<ULONG> refs_{1};
};

// The class object of Object: every client may make objects; LockServer holds the module.
template <typename Object>
class CComClassFactory final : public IClassFactory {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
        *ppv = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        // Objects of a local server are never aggregated across processes.
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        auto* object = new Object();
        const HRESULT hr = object->QueryInterface(riid, ppv);
        object->Release();
        return hr;
    }
    HRESULT LockServer(BOOL lock) override {
        if (CComModule* module = platform::com::CurrentModule()) lock ? module->Lock() : module->Unlock();
        return S_OK;
    }

private:
    std::atomic<ULONG> refs_{1};
};
