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

// Each of the two interfaces is described three times: a method table with parameter kinds,
// directions and a thunk to the interface's method, a proxy class that turns a call into a table
// index and its arguments, and type library rows with dispatch ids and names. Position ties the
// three together, so a method added, removed or moved in one must change in the others.
// RegisterServiceInterfaces hands both interfaces and the library to the platform layer.
constexpr ParamDesc kCtInit[] = {{ParamKind::U16, ParamDir::In}, {ParamKind::U16, ParamDir::In},
                                 {ParamKind::Bstr, ParamDir::In}};
constexpr ParamDesc kCtClose[] = {{ParamKind::U16, ParamDir::In}};
// The two address bytes travel both ways, so the caller's values reach the object and its changes
// come back. The last string only comes back.
constexpr ParamDesc kCtData[] = {{ParamKind::U16, ParamDir::In},
                                 {ParamKind::U8, ParamDir::InOut},
                                 {ParamKind::U8, ParamDir::InOut},
                                 {ParamKind::Bstr, ParamDir::In},
                                 {ParamKind::Bstr, ParamDir::Out}};
// The second string is InOut, unlike the last one of Data: what the caller puts in it is sent
// along as well.
constexpr ParamDesc kCtInfo[] = {{ParamKind::Bstr, ParamDir::In}, {ParamKind::Bstr, ParamDir::InOut}};

// A row's position is the method number that CtApiObjProxy passes to Call. The third value is the
// length of the parameter array and is written by hand, so it must follow a change there: kCtData
// has five entries, hence 5.
const MethodDesc kCtApiMethods[] = {
    {"Init", kCtInit, 3, Thunk<&ICtApiObj::Init>},
    {"Close", kCtClose, 1, Thunk<&ICtApiObj::Close>},
    {"Data", kCtData, 5, Thunk<&ICtApiObj::Data>},
    {"Info", kCtInfo, 2, Thunk<&ICtApiObj::Info>},
};

// Named by type rather than by method, because several methods of the second interface share a
// shape: SetAuthCode and VerifyAuthCode both use kBstrIn.
constexpr ParamDesc kU32In[] = {{ParamKind::U32, ParamDir::In}};
constexpr ParamDesc kU32Out[] = {{ParamKind::U32, ParamDir::Out}};
constexpr ParamDesc kI32Out[] = {{ParamKind::I32, ParamDir::Out}};
constexpr ParamDesc kBstrIn[] = {{ParamKind::Bstr, ParamDir::In}};

// m_nCardStatus is a property, so its thunk is bound to the getter get_m_nCardStatus. Its value is
// signed, while GetCardStatus gives an unsigned one, hence the two kinds of out parameter.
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

// Each override passes its row in kCtApiMethods and then the arguments in the order of that row's
// parameters: Data is row 2 with five arguments. A wrong number would still compile but describe
// the call by another method's row.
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

// The numbers 0 to 7 follow kSigAllMethods in the same way; the property getter is row 3.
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

// The type library: dispatch ids 1 to 4 and 1 to 8 in the interfaces' order.
using platform::com::TypeClass;
using platform::com::TypeInterface;
using platform::com::TypeMember;
// One name for each parameter, in the order of the matching ParamDesc array: kDataNames has five,
// as kCtData has.
constexpr const char* kInitNames[] = {"p_nCtn", "p_nPort", "p_zInfo"};
constexpr const char* kCloseNames[] = {"p_nCtn"};
constexpr const char* kDataNames[] = {"p_nCtn", "p_pnDad", "p_nSad", "p_aDataIn", "p_aDataOut"};
constexpr const char* kInfoNames[] = {"p_zTag", "p_zData"};
constexpr const char* kReaderIdNames[] = {"p_nReaderId"};
constexpr const char* kActivationNames[] = {"p_pnActivationID"};
constexpr const char* kValueNames[] = {"pVal"};
constexpr const char* kCardStatusNames[] = {"p_pnCardStatus"};
constexpr const char* kRegCodeNames[] = {"p_aRegCode"};

// The first number is the dispatch id, the fourth value the row in kCtApiMethods. Ids start at 1
// and rows at 0, so Data has id 3 and row 2.
constexpr TypeMember kCtApiMembers[] = {
    {1, "Init", "Methode Init", 0, false, kInitNames},
    {2, "Close", "Methode Close", 1, false, kCloseNames},
    {3, "Data", "Methode Data", 2, false, kDataNames},
    {4, "Info", "Methode Info", 3, false, kInfoNames},
};
// The flag is true for m_nCardStatus alone, the one property. Close and IncrementActivationId take
// no parameters and so have no names.
constexpr TypeMember kSigAllMembers[] = {
    {1, "Init", "Methode Init", 0, false, kReaderIdNames},
    {2, "Close", "Methode Close", 1, false, nullptr},
    {3, "GetActivationId", "Methode GetActivationId", 2, false, kActivationNames},
    {4, "m_nCardStatus", "Eigenschaft m_nCardStatus", 3, true, kValueNames},
    {5, "GetCardStatus", "Methode GetCardStatus", 4, false, kCardStatusNames},
    {6, "IncrementActivationId", "Methode IncrementActivationId", 5, false, nullptr},
    {7, "SetAuthCode", "Methode SetAuthCode", 6, false, kRegCodeNames},
    {8, "VerifyAuthCode", "Methode VerifyAuthCode", 7, false, kRegCodeNames},
};

// The method count is taken from the table, so a new row is counted by itself. MakeProxy is bound
// here to the proxy class whose numbers belong to this table; the two must stay paired.
const InterfaceDesc kCtApiDesc{IID_ICtApiObj, "ICtApiObj", 7, kCtApiMethods, std::size(kCtApiMethods),
                               &platform::com::MakeProxy<CtApiObjProxy>};
const InterfaceDesc kSigAllDesc{IID_ISigAllObj, "ISigAllObj", 7, kSigAllMethods, std::size(kSigAllMethods),
                                &platform::com::MakeProxy<SigAllObjProxy>};

// Each entry points at the same description that is registered for calls, so the type library and
// the marshalling share one method table.
const TypeInterface kTypes[] = {
    {&kCtApiDesc, "ICtApiObj-Schnittstelle", kCtApiMembers, std::size(kCtApiMembers)},
    {&kSigAllDesc, "ISigAllObj-Schnittstelle", kSigAllMembers, std::size(kSigAllMembers)},
};
// Ties each class id to the interface its objects offer.
const TypeClass kClasses[] = {
    {CLSID_CtApiObj, "CtApiObj", "CtApiObj Class", IID_ICtApiObj},
    {CLSID_SigAllObj, "SigAllObj", "SigAllObj Class", IID_ISigAllObj},
};
// The 1 and 0 are the library's version, which its title repeats as 1.0; keep the two in step.
const platform::com::TypeLibrary kLibrary{LIBID_CPCSCCOMSERVICELib, "CPCSCCOMSERVICELib", 1, 0,
                                          "CPcScComService 1.0 Typbibliothek", kTypes, std::size(kTypes), kClasses,
                                          std::size(kClasses)};

}  // namespace

void RegisterServiceInterfaces() {
    platform::com::RegisterInterface(kCtApiDesc);
    platform::com::RegisterInterface(kSigAllDesc);
    platform::com::RegisterTypeLibrary(kLibrary);
}

// The same object that RegisterServiceInterfaces registers; it lives as long as the program.
const platform::com::TypeLibrary& ServiceTypeLibrary() { return kLibrary; }
