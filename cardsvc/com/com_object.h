// What every COM object and class object of the service shares: the reference count, the module
// lock an object holds while it lives, IUnknown and IDispatch (whose calls the service never
// serves), and the class factory that makes them. Not a COM runtime: platform/com is.
#pragma once

#include <atomic>

#include "platform/com/com_api.h"
#include "platform/com/com_module.h"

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
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }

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
