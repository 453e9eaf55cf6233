// CtApiObj: a client's CT-API access to a reader the service holds, and its control requests.
// The methods answer E_NOTIMPL until the reader side serves them.
#pragma once

#include "cardsvc/com_interfaces.h"
#include "cardsvc/com_object.h"

class CCtApiObj final : public CComObjectBase<ICtApiObj, IID_ICtApiObj> {
public:
    HRESULT Init(USHORT, USHORT, BSTR) override { return E_NOTIMPL; }
    HRESULT Close(USHORT) override { return E_NOTIMPL; }
    HRESULT Data(USHORT, BYTE*, BYTE*, BSTR, BSTR* p_aDataOut) override {
        if (p_aDataOut != nullptr) *p_aDataOut = nullptr;
        return E_NOTIMPL;
    }
    HRESULT Info(BSTR, BSTR*) override { return E_NOTIMPL; }
};
