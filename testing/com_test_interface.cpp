/*
 * Implements a small COM test server and describes its interfaces to the platform's COM layer.
 * Static tables give the parameters, thunks, names and dispatch ids; RegisterTestInterfaces hands
 * them over. On the client side the proxies pass each call on by its index in those tables, and on
 * the server side TestObject answers it. TestFactory creates the objects, which count themselves
 * in g_live and hold a lock on their module while they live. Sleeping calls of all objects share
 * one mutex, condition and round number, which WakeSleepers advances.
 */
#include "testing/com_test_interface.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <iterator>
#include <thread>

namespace testing_support {
namespace {

using platform::com::InterfaceDesc;
using platform::com::MethodDesc;
using platform::com::ParamDesc;
using platform::com::ParamDir;
using platform::com::ParamKind;
using platform::com::Thunk;

// The entries follow the parameter order of ITestObj::Data, and their number is repeated in
// kTestObjMethods; a changed signature needs both changed.
constexpr ParamDesc kData[] = {{ParamKind::U16, ParamDir::In},
                               {ParamKind::U8, ParamDir::InOut},
                               {ParamKind::U8, ParamDir::InOut},
                               {ParamKind::Bstr, ParamDir::In},
                               {ParamKind::Bstr, ParamDir::Out}};
// The second string travels both ways: the server receives the old text and sends back its
// replacement.
constexpr ParamDesc kInfo[] = {{ParamKind::Bstr, ParamDir::In}, {ParamKind::Bstr, ParamDir::InOut}};
constexpr ParamDesc kNumbers[] = {{ParamKind::U8, ParamDir::In},  {ParamKind::U16, ParamDir::In},
                                  {ParamKind::U32, ParamDir::In}, {ParamKind::I32, ParamDir::In},
                                  {ParamKind::U32, ParamDir::Out}, {ParamKind::I32, ParamDir::Out}};
constexpr ParamDesc kCaller[] = {{ParamKind::U32, ParamDir::In}, {ParamKind::U32, ParamDir::Out},
                                 {ParamKind::U32, ParamDir::Out}};
constexpr ParamDesc kSleep[] = {{ParamKind::U32, ParamDir::In}};
// Used by both Objects and Count, whose one parameter is a LONG going out.
constexpr ParamDesc kOneLong[] = {{ParamKind::I32, ParamDir::Out}};
constexpr ParamDesc kOneUlong[] = {{ParamKind::U32, ParamDir::Out}};

// A row's position is the method's index, used again by TestObjProxy's Call and by the fourth
// field in kTestObjMembers. Sleep, for example, is row 4, Call(4) and member index 4, so moving a
// row means changing all three.
const MethodDesc kTestObjMethods[] = {
    {"Data", kData, 5, Thunk<&ITestObj::Data>},
    {"Info", kInfo, 2, Thunk<&ITestObj::Info>},
    {"Numbers", kNumbers, 6, Thunk<&ITestObj::Numbers>},
    {"Caller", kCaller, 3, Thunk<&ITestObj::Caller>},
    {"Sleep", kSleep, 1, Thunk<&ITestObj::Sleep>},
    {"Objects", kOneLong, 1, Thunk<&ITestObj::Objects>},
    {"Process", kOneUlong, 1, Thunk<&ITestObj::Process>},
};
const MethodDesc kTestCounterMethods[] = {{"Count", kOneLong, 1, Thunk<&ITestCounter::Count>}};

// Its type library: ITestObj's members by name, dispatch ids 1 to 7.
using platform::com::TypeMember;
// The name lists follow the order of the parameter tables above, one name for each parameter.
constexpr const char* kDataNames[] = {"ctn", "dad", "sad", "in", "out"};
constexpr const char* kInfoNames[] = {"tag", "data"};
constexpr const char* kNumbersNames[] = {"a", "b", "c", "d", "sum", "negated"};
constexpr const char* kCallerNames[] = {"claimedPid", "pid", "uid"};
constexpr const char* kSleepNames[] = {"ms"};
constexpr const char* kLiveNames[] = {"live"};
constexpr const char* kPidNames[] = {"pid"};
// The dispatch id is one more than the method index: Sleep has id 5 and index 4. Objects alone has
// the flag set, and its text calls it a property.
constexpr TypeMember kTestObjMembers[] = {
    {1, "Data", "Methode Data", 0, false, kDataNames},
    {2, "Info", "Methode Info", 1, false, kInfoNames},
    {3, "Numbers", "Methode Numbers", 2, false, kNumbersNames},
    {4, "Caller", "Methode Caller", 3, false, kCallerNames},
    {5, "Sleep", "Methode Sleep", 4, false, kSleepNames},
    {6, "Objects", "Eigenschaft Objects", 5, true, kLiveNames},
    {7, "Process", "Methode Process", 6, false, kPidNames},
};

// The client's side of ITestObj: each override only passes its arguments on, in the declared
// order, under its row number in kTestObjMethods.
class TestObjProxy final : public platform::com::Proxy<ITestObj> {
public:
    using Proxy::Proxy;
    HRESULT Data(USHORT ctn, BYTE* dad, BYTE* sad, BSTR in, BSTR* out) override {
        return Call(0, ctn, dad, sad, in, out);
    }
    HRESULT Info(BSTR tag, BSTR* data) override { return Call(1, tag, data); }
    HRESULT Numbers(BYTE a, USHORT b, ULONG c, LONG d, ULONG* sum, LONG* negated) override {
        return Call(2, a, b, c, d, sum, negated);
    }
    HRESULT Caller(ULONG claimedPid, ULONG* pid, ULONG* uid) override { return Call(3, claimedPid, pid, uid); }
    HRESULT Sleep(ULONG ms) override { return Call(4, ms); }
    HRESULT Objects(LONG* live) override { return Call(5, live); }
    HRESULT Process(ULONG* pid) override { return Call(6, pid); }
};

// Indexes count from 0 for each interface, so Count is 0 here although Data is 0 in the other
// proxy.
class TestCounterProxy final : public platform::com::Proxy<ITestCounter> {
public:
    using Proxy::Proxy;
    HRESULT Count(LONG* value) override { return Call(0, value); }
};

// The method count is taken from the table. The 7 before it is not that count: ITestCounter has
// the same number with a single method.
const InterfaceDesc kTestObjDesc{IID_ITestObj, "ITestObj", 7, kTestObjMethods, std::size(kTestObjMethods),
                                 &platform::com::MakeProxy<TestObjProxy>};
const InterfaceDesc kTestCounterDesc{IID_ITestCounter, "ITestCounter", 7, kTestCounterMethods,
                                     std::size(kTestCounterMethods), &platform::com::MakeProxy<TestCounterProxy>};

// TestObject uses entry 0 for its own late binding, so ITestObj must stay first.
const platform::com::TypeInterface kTestTypes[] = {
    {&kTestObjDesc, "ITestObj-Schnittstelle", kTestObjMembers, std::size(kTestObjMembers)}};
const platform::com::TypeClass kTestClasses[] = {{CLSID_TestObj, "TestObj", "TestObj Class", IID_ITestObj}};
const platform::com::TypeLibrary kTestLibrary{LIBID_KvTestLib, "KvTestLib", 1, 0, "KvTest 1.0 Typbibliothek",
                                              kTestTypes, std::size(kTestTypes), kTestClasses,
                                              std::size(kTestClasses)};

// Objects alive in this process, from whichever factory; raised in TestObject's constructor and
// lowered in its Release.
std::atomic<LONG> g_live{0};
std::mutex g_sleepMutex;
std::condition_variable g_sleepChanged;
// Guarded by g_sleepMutex. As a number rather than a flag it needs no reset: a wake ends the
// sleeps already begun, and a later one waits for the next round.
std::uint64_t g_wakeRound = 0;

// A null BSTR counts as empty: "ab", "=" and null give "ab=". Lengths come from SysStringLen, so
// zero characters inside a text are kept. The caller owns the result.
BSTR Concat(BSTR a, const char16_t* middle, BSTR b) {
    std::u16string text(a == nullptr ? u"" : std::u16string(a, SysStringLen(a)));
    text += middle;
    if (b != nullptr) text.append(b, SysStringLen(b));
    return SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}

// One object behind two interfaces, with a single reference count for both; it lives on the heap
// and deletes itself in Release.
class TestObject final : public ITestObj, public ITestCounter {
public:
    // The count starts at 1, the creator's own reference. The module may be null, and then nothing
    // is locked.
    explicit TestObject(CComModule* module) : module_(module) {
        ++g_live;
        if (module_ != nullptr) module_->Lock();
    }
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        // The two bases lie at different addresses, so the cast decides which table of methods the
        // caller gets. IUnknown is answered with the ITestObj base whichever interface is asked,
        // as COM identifies an object by that pointer.
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_ITestObj)
            *ppv = static_cast<ITestObj*>(this);
        else if (riid == IID_ITestCounter)
            *ppv = static_cast<ITestCounter*>(this);
        else
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        // The result of the atomic decrement itself is kept; reading refs_ again could let two
        // threads both see 0.
        const ULONG left = --refs_;
        if (left == 0) {
            // Copied first, since no member may be read after the delete. The unlock comes last,
            // so the object is gone and out of g_live before the module can lose its last lock.
            CComModule* module = module_;
            delete this;
            --g_live;
            if (module != nullptr) module->Unlock();
        }
        return left;
    }
    // ITestObj's late-bound half, from the test library (ITestCounter, which shares it, has none).
    HRESULT GetTypeInfoCount(UINT* count) override {
        *count = 1;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT index, LCID, ITypeInfo** info) override {
        *info = nullptr;
        return index == 0 ? platform::com::TypeInfoOfInterface(IID_ITestObj, info) : DISP_E_BADINDEX;
    }
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
        return platform::com::DispatchGetIDsOfNames(kTestTypes[0], riid, names, count, ids);
    }
    HRESULT Invoke(DISPID member, REFIID riid, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* exception, UINT* argError) override {
        // The cast selects the ITestObj base, the interface that the thunks behind kTestTypes[0]
        // call.
        return platform::com::DispatchInvoke(static_cast<ITestObj*>(this), kTestTypes[0], member, riid, flags, params,
                                             result, exception, argError);
    }

    HRESULT Data(USHORT ctn, BYTE* dad, BYTE* sad, BSTR in, BSTR* out) override {
        ++calls_;
        // Shows both bytes travelling both ways: 1 and 2 come back as 2 and 1. A null `in` gives a
        // null `out`, and ctn 0 gives S_FALSE, a success code other than S_OK.
        std::swap(*dad, *sad);
        *out = in == nullptr ? nullptr : SysAllocStringLen(in, SysStringLen(in));
        return ctn == 0 ? S_FALSE : S_OK;
    }
    HRESULT Info(BSTR tag, BSTR* data) override {
        ++calls_;
        // Joined before the old text is freed, because it is read from it: tag "a" and data "b"
        // give "a=b". The callee frees an in-out string it replaces, and the new one then belongs
        // to the caller.
        BSTR joined = Concat(tag, u"=", *data);
        SysFreeString(*data);
        *data = joined;
        return S_OK;
    }
    // The sum is unsigned and wraps at 32 bits, so a negative d subtracts: 1, 2, 3 and -1 give sum
    // 5 and negated 1.
    HRESULT Numbers(BYTE a, USHORT b, ULONG c, LONG d, ULONG* sum, LONG* negated) override {
        ++calls_;
        *sum = a + b + c + static_cast<ULONG>(d);
        *negated = static_cast<LONG>(0u - static_cast<ULONG>(d));  // as 32 bits: the lowest value is its own
        return S_OK;
    }
    // The claimed pid is left unnamed and unused; the answer comes from the COM layer's record of
    // the caller.
    HRESULT Caller(ULONG, ULONG* pid, ULONG* uid) override {
        ++calls_;
        return platform::com::CoGetCallerCredentials(pid, uid);
    }
    HRESULT Sleep(ULONG ms) override {
        ++calls_;
        std::unique_lock lock(g_sleepMutex);
        // Read under the lock before waiting, so a wake from here on is noticed and a spurious one
        // is not taken for it. Time-out and wake both return S_OK.
        const std::uint64_t round = g_wakeRound;
        g_sleepChanged.wait_for(lock, std::chrono::milliseconds(ms), [&] { return g_wakeRound != round; });
        return S_OK;
    }
    HRESULT Objects(LONG* live) override {
        ++calls_;
        *live = g_live.load();
        return S_OK;
    }
    // Process and Count leave calls_ alone, so asking for the count does not change it.
    HRESULT Process(ULONG* pid) override {
        *pid = static_cast<ULONG>(::getpid());
        return S_OK;
    }
    HRESULT Count(LONG* value) override {
        *value = calls_.load();
        return S_OK;
    }

private:
    CComModule* module_;
    std::atomic<ULONG> refs_{1};
    // Counts the calls on this object only, through either interface.
    std::atomic<LONG> calls_{0};
};

class TestFactory final : public IClassFactory {
public:
    explicit TestFactory(CComModule* module) : module_(module) {}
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
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        // The new object holds one reference. QueryInterface adds the caller's and Release drops
        // the first, leaving one; if the interface is refused, that Release destroys the object.
        auto* object = new TestObject(module_);
        const HRESULT hr = object->QueryInterface(riid, ppv);
        object->Release();
        return hr;
    }
    HRESULT LockServer(BOOL lock) override {
        // Each TRUE needs a later FALSE from the caller, as the factory keeps no tally of its own.
        if (module_ != nullptr) lock ? module_->Lock() : module_->Unlock();
        return S_OK;
    }

private:
    CComModule* module_;
    std::atomic<ULONG> refs_{1};
};

}  // namespace

// To be called before the first object is created through a proxy; kvcomtest_client does so right
// after CoInitializeEx.
void RegisterTestInterfaces() {
    platform::com::RegisterInterface(kTestObjDesc);
    platform::com::RegisterInterface(kTestCounterDesc);
    platform::com::RegisterTypeLibrary(kTestLibrary);
}

const platform::com::TypeLibrary& TestTypeLibrary() { return kTestLibrary; }

const InterfaceDesc& TestObjDesc() { return kTestObjDesc; }

// The caller owns the one reference the factory starts with. The module is passed on to every
// object it makes and must outlive them.
IClassFactory* NewTestClassFactory(CComModule* module) { return new TestFactory(module); }

LONG LiveTestObjects() { return g_live.load(); }

// The round changes under the mutex, so a sleeper cannot miss it between its check and its wait.
// All are notified, since several calls may be asleep at once.
void WakeSleepers() {
    std::lock_guard lock(g_sleepMutex);
    ++g_wakeRound;
    g_sleepChanged.notify_all();
}

}  // namespace testing_support
