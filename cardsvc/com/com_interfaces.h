// The service's two COM interfaces as clients and the server see them: ICtApiObj (CT-API access to
// a reader the service holds, and the control requests) and ISigAllObj (the signature
// application's view of a reader), dual interfaces both; their ids, the class ids, the marshalling
// tables and the type library CPCSCCOMSERVICELib 1.0. Not the objects (ct_api_obj.h, sig_all_obj.h).
#pragma once

#include "platform/com/com_api.h"
#include "platform/com/type_library.h"

inline constexpr GUID LIBID_CPCSCCOMSERVICELib = {
    0x5B39536F, 0x2926, 0x4056, {0xA4, 0x8F, 0xD7, 0x57, 0xC9, 0x23, 0x53, 0xC8}};
inline constexpr CLSID CLSID_CtApiObj = {0x4B738C36, 0x6652, 0x4277, {0xA3, 0xB2, 0x7B, 0x6D, 0x55, 0xD7, 0x74, 0xF5}};
inline constexpr IID IID_ICtApiObj = {0x96D4332B, 0x4480, 0x4515, {0x89, 0xD5, 0x67, 0x35, 0x3E, 0xC1, 0x66, 0x1A}};
inline constexpr CLSID CLSID_SigAllObj = {0xAFEDC4E0, 0xB4CA, 0x416B, {0x8D, 0x28, 0x41, 0x62, 0x69, 0x22, 0x86, 0x96}};
inline constexpr IID IID_ISigAllObj = {0x9AA07645, 0xDC81, 0x4DFC, {0xAE, 0x2B, 0x83, 0x1C, 0x85, 0xB1, 0x56, 0xE8}};

struct ICtApiObj : IDispatch {
    virtual HRESULT Init(USHORT p_nCtn, USHORT p_nPort, BSTR p_zInfo) = 0;
    virtual HRESULT Close(USHORT p_nCtn) = 0;
    virtual HRESULT Data(USHORT p_nCtn, BYTE* p_pnDad, BYTE* p_nSad, BSTR p_aDataIn, BSTR* p_aDataOut) = 0;
    virtual HRESULT Info(BSTR p_zTag, BSTR* p_zData) = 0;

protected:
    ~ICtApiObj() = default;
};

struct ISigAllObj : IDispatch {
    virtual HRESULT Init(ULONG p_nReaderId) = 0;
    virtual HRESULT Close() = 0;
    virtual HRESULT GetActivationId(ULONG* p_pnActivationID) = 0;
    virtual HRESULT get_m_nCardStatus(LONG* pVal) = 0;
    virtual HRESULT GetCardStatus(ULONG* p_pnCardStatus) = 0;
    virtual HRESULT IncrementActivationId() = 0;
    virtual HRESULT SetAuthCode(BSTR p_aRegCode) = 0;
    virtual HRESULT VerifyAuthCode(BSTR p_aRegCode) = 0;

protected:
    ~ISigAllObj() = default;
};

// Makes both interfaces and the type library known in this process (server or client).
void RegisterServiceInterfaces();
// The description of CPCSCCOMSERVICELib 1.0.
const platform::com::TypeLibrary& ServiceTypeLibrary();
