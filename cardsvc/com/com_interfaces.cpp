// The marshalling tables and proxies of the service's two interfaces.
#include "cardsvc/com/com_interfaces.h"

#include <iterator>

namespace {

using platform::com::InterfaceDesc;
using platform::com::MethodDesc;
using platform::com::ParamDesc;
using platform::com::ParamDir;
using platform::com::ParamKind;
using platform::com::Thunk;

constexpr ParamDesc kCtInit[] = {{ParamKind::U16, ParamDir::In}, {ParamKind::U16, ParamDir::In},
                                 {ParamKind::Bstr, ParamDir::In}};
constexpr ParamDesc kCtClose[] = {{ParamKind::U16, ParamDir::In}};
constexpr ParamDesc kCtData[] = {{ParamKind::U16, ParamDir::In},
                                 {ParamKind::U8, ParamDir::InOut},
                                 {ParamKind::U8, ParamDir::InOut},
                                 {ParamKind::Bstr, ParamDir::In},
                                 {ParamKind::Bstr, ParamDir::Out}};
constexpr ParamDesc kCtInfo[] = {{ParamKind::Bstr, ParamDir::In}, {ParamKind::Bstr, ParamDir::InOut}};

const MethodDesc kCtApiMethods[] = {
    {"Init", kCtInit, 3, Thunk<&ICtApiObj::Init>},
    {"Close", kCtClose, 1, Thunk<&ICtApiObj::Close>},
    {"Data", kCtData, 5, Thunk<&ICtApiObj::Data>},
    {"Info", kCtInfo, 2, Thunk<&ICtApiObj::Info>},
};

constexpr ParamDesc kU32In[] = {{ParamKind::U32, ParamDir::In}};
constexpr ParamDesc kU32Out[] = {{ParamKind::U32, ParamDir::Out}};
constexpr ParamDesc kI32Out[] = {{ParamKind::I32, ParamDir::Out}};
constexpr ParamDesc kBstrIn[] = {{ParamKind::Bstr, ParamDir::In}};

const MethodDesc kSigAllMethods[] = {
    {"Init", kU32In, 1, Thunk<&ISigAllObj::Init>},
    {"Close", nullptr, 0, Thunk<&ISigAllObj::Close>},
    {"GetActivationId", kU32Out, 1, Thunk<&ISigAllObj::GetActivationId>},
    {"m_nCardStatus", kI32Out, 1, Thunk<&ISigAllObj::get_m_nCardStatus>},
    {"GetCardStatus", kU32Out, 1, Thunk<&ISigAllObj::GetCardStatus>},
    {"IncrementActivationId", nullptr, 0, Thunk<&ISigAllObj::IncrementActivationId>},
    {"SetAuthCode", kBstrIn, 1, Thunk<&ISigAllObj::SetAuthCode>},
    {"VerifyAuthCode", kBstrIn, 1, Thunk<&ISigAllObj::VerifyAuthCode>},
};

class CtApiObjProxy final : public platform::com::Proxy<ICtApiObj> {
public:
    using Proxy::Proxy;
    HRESULT Init(USHORT ctn, USHORT port, BSTR info) override { return Call(0, ctn, port, info); }
    HRESULT Close(USHORT ctn) override { return Call(1, ctn); }
    HRESULT Data(USHORT ctn, BYTE* dad, BYTE* sad, BSTR in, BSTR* out) override {
        return Call(2, ctn, dad, sad, in, out);
    }
    HRESULT Info(BSTR tag, BSTR* data) override { return Call(3, tag, data); }
};

class SigAllObjProxy final : public platform::com::Proxy<ISigAllObj> {
public:
    using Proxy::Proxy;
    HRESULT Init(ULONG readerId) override { return Call(0, readerId); }
    HRESULT Close() override { return Call(1); }
    HRESULT GetActivationId(ULONG* id) override { return Call(2, id); }
    HRESULT get_m_nCardStatus(LONG* value) override { return Call(3, value); }
    HRESULT GetCardStatus(ULONG* status) override { return Call(4, status); }
    HRESULT IncrementActivationId() override { return Call(5); }
    HRESULT SetAuthCode(BSTR code) override { return Call(6, code); }
    HRESULT VerifyAuthCode(BSTR code) override { return Call(7, code); }
};

const InterfaceDesc kCtApiDesc{IID_ICtApiObj, "ICtApiObj", 7, kCtApiMethods, std::size(kCtApiMethods),
                               &platform::com::MakeProxy<CtApiObjProxy>};
const InterfaceDesc kSigAllDesc{IID_ISigAllObj, "ISigAllObj", 7, kSigAllMethods, std::size(kSigAllMethods),
                                &platform::com::MakeProxy<SigAllObjProxy>};

}  // namespace

void RegisterServiceInterfaces() {
    platform::com::RegisterInterface(kCtApiDesc);
    platform::com::RegisterInterface(kSigAllDesc);
}
