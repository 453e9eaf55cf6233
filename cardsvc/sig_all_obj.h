// SigAllObj: the signature application's view of a reader (activation id, card state, protection
// code). The methods answer E_NOTIMPL until the reader side serves them.
#pragma once

#include "cardsvc/com_interfaces.h"
#include "cardsvc/com_object.h"

class CSigAllObj final : public CComObjectBase<ISigAllObj, IID_ISigAllObj> {
public:
    HRESULT Init(ULONG) override { return E_NOTIMPL; }
    HRESULT Close() override { return E_NOTIMPL; }
    HRESULT GetActivationId(ULONG* id) override { return Nothing(id); }
    HRESULT get_m_nCardStatus(LONG* value) override { return Nothing(value); }
    HRESULT GetCardStatus(ULONG* status) override { return Nothing(status); }
    HRESULT IncrementActivationId() override { return E_NOTIMPL; }
    HRESULT SetAuthCode(BSTR) override { return E_NOTIMPL; }
    HRESULT VerifyAuthCode(BSTR) override { return E_NOTIMPL; }

private:
    template <typename T>
    static HRESULT Nothing(T* out) {
        if (out != nullptr) *out = 0;
        return E_NOTIMPL;
    }
};
