// Local COM within one process and its host: BSTRs and class ids, the server's answer to calls that
// do not add up, registration scripts, and a class object of this process reached through the host
// as any client reaches it.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/client/processes/service_control.h"
#include "platform/com/call_message.h"
#include "platform/com/com_api.h"
#include "platform/com/com_protocol.h"
#include "platform/com/registration_script.h"
#include "platform/com/server_session.h"
#include "platform/registry/registry.h"
#include "testing/com_test_interface.h"
#include "testing/eventually.h"
#include "testing/simulated_user.h"
#include "testing/temp_root.h"

namespace {

using namespace platform::com;
using testing_support::CLSID_TestObj;
using testing_support::IID_ITestCounter;
using testing_support::IID_ITestNobody;
using testing_support::IID_ITestObj;
using testing_support::ITestCounter;
using testing_support::ITestObj;

using Bstr = testing_support::TestBstr;

TEST(Bstr, KeepsItsLengthZerosIncluded) {
    const char16_t text[] = u"ab\0cd";
    BSTR b = SysAllocStringLen(text, 5);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(SysStringLen(b), 5u);
    EXPECT_EQ(SysStringByteLen(b), 10u);
    EXPECT_EQ(b[5], u'\0');
    EXPECT_EQ(std::u16string(b, 5), std::u16string(text, 5));
    SysFreeString(b);

    BSTR plain = SysAllocString(u"hello");
    EXPECT_EQ(SysStringLen(plain), 5u);
    SysFreeString(plain);
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    SysFreeString(nullptr);

    BSTR latin = BstrFromLatin1("Gr\xFC\xDF");
    EXPECT_EQ(Latin1FromBstr(latin), "Gr\xFC\xDF");
    SysFreeString(latin);
}

TEST(Guid, TextRoundTripAndRefusals) {
    GUID guid{};
    ASSERT_TRUE(ParseGuid("{4b738c36-6652-4277-a3b2-7b6d55d774f5}", guid));
    EXPECT_EQ(GuidText(guid), "{4B738C36-6652-4277-A3B2-7B6D55D774F5}");
    for (const char* bad : {"4B738C36-6652-4277-A3B2-7B6D55D774F5", "{4B738C36-6652-4277-A3B2-7B6D55D774F}",
                            "{4B738C36-6652-4277-A3B2_7B6D55D774F5}", "{4B738C3G-6652-4277-A3B2-7B6D55D774F5}", ""})
        EXPECT_FALSE(ParseGuid(bad, guid)) << bad;
}

// The server's side of one call on a test object of this process.
class CallMessage : public ::testing::Test {
protected:
    void SetUp() override {
        testing_support::RegisterTestInterfaces();
        IClassFactory* factory = testing_support::NewTestClassFactory(nullptr);
        ASSERT_EQ(factory->CreateInstance(nullptr, IID_ITestObj, reinterpret_cast<void**>(&object_)), S_OK);
        factory->Release();
    }
    void TearDown() override { object_->Release(); }
    HRESULT Invoke(UINT slot, const WireWriter& params, std::vector<std::uint8_t>* rest = nullptr) {
        WireReader in(params.Bytes().data(), params.Bytes().size());
        WireWriter out;
        InvokeFromMessage(object_, testing_support::TestObjDesc(), slot, in, out);
        WireReader answer(out.Bytes().data(), out.Bytes().size());
        const auto hr = static_cast<HRESULT>(answer.GetU32());
        if (rest != nullptr) rest->assign(out.Bytes().begin() + 4, out.Bytes().end());
        return hr;
    }
    ITestObj* object_ = nullptr;
};

TEST_F(CallMessage, AnswersWhatDoesNotAddUpWithAnErrorAndCallsNothing) {
    const HRESULT bad = HRESULT_FROM_WIN32(RPC_X_BAD_STUB_DATA);
    const HRESULT range = HRESULT_FROM_WIN32(RPC_S_PROCNUM_OUT_OF_RANGE);
    Bstr text(u"abc");
    struct Case {
        const char* what;
        UINT slot;
        WireWriter params;
        HRESULT expected;
    };
    std::vector<Case> cases;
    cases.push_back({"IUnknown's slots never travel", 1, WireWriter(), range});
    cases.push_back({"IDispatch's slots answer as on the object", 4, WireWriter(), E_NOTIMPL});
    cases.push_back({"past the last method", 7 + 7, WireWriter(), range});
    cases.push_back({"far past it", 0xFFFFFFFFu, WireWriter(), range});
    WireWriter good;
    good.PutU16(1).PutU8(2).PutU8(3).PutBstr(text.value);
    cases.push_back({"a call that adds up", 7, good, S_OK});
    WireWriter odd;
    odd.PutU16(1).PutU8(2).PutU8(3).PutU32(3).PutU8('a').PutU8(0).PutU8('b');
    cases.push_back({"an odd BSTR length", 7, odd, bad});
    WireWriter longer;
    longer.PutU16(1).PutU8(2).PutU8(3).PutU32(400).PutU16('a');
    cases.push_back({"a BSTR longer than the message", 7, longer, bad});
    WireWriter huge;
    huge.PutU16(1).PutU8(2).PutU8(3).PutU32(0xFFFFFFFEu);
    cases.push_back({"a BSTR length near the top", 7, huge, bad});
    WireWriter shortOne;
    shortOne.PutU16(1).PutU8(2);
    cases.push_back({"parameters missing", 7, shortOne, bad});
    WireWriter trailing = good;
    trailing.PutU8(0);
    cases.push_back({"bytes after the parameters", 7, trailing, bad});
    for (auto& c : cases) EXPECT_EQ(Invoke(c.slot, c.params), c.expected) << c.what;
}

TEST_F(CallMessage, OutAndInOutValuesComeBackInOrder) {
    Bstr tag(u"k"), data(u"v");
    WireWriter params;
    params.PutBstr(tag.value).PutBstr(data.value);
    std::vector<std::uint8_t> rest;
    ASSERT_EQ(Invoke(7 + 1, params, &rest), S_OK);
    WireReader answer(rest.data(), rest.size());
    Bstr joined;
    ASSERT_TRUE(answer.GetBstr(joined.value));
    EXPECT_EQ(joined.Text(), u"k=v");
    EXPECT_TRUE(answer.AtEnd());
}

// A user whose clients hold all the channels a server gives one user is refused, and only that user.
// A client's creation of a test object as the session serves it: the answer's result.
HRESULT CreateIn(ServerSession& session) {
    WireWriter request;
    request.PutU32(static_cast<std::uint32_t>(ChannelOp::CreateInstance)).PutGuid(IID_ITestObj);
    std::vector<platform::UniqueFd> fds;
    platform::UniqueFd added;
    const auto answer = session.Serve(request.Bytes().data(), request.Bytes().size(), fds, added);
    WireReader in(answer.data(), answer.size());
    return static_cast<HRESULT>(in.GetU32());
}

TEST(ServerSessions, AUserOverItsChannelsIsRefusedWhileOthersGoOn) {
    testing_support::RegisterTestInterfaces();
    IClassFactory* factory = testing_support::NewTestClassFactory(nullptr);
    {
        std::vector<std::unique_ptr<ServerSession>> full;
        for (std::size_t i = 0; i < kMaxChannelsPerUser; ++i)
            full.push_back(std::make_unique<ServerSession>(i, CallerCredentials{100, 4242}, true, factory));
        ServerSession over(9000, CallerCredentials{101, 4242}, true, factory);
        EXPECT_EQ(CreateIn(over), HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_QUOTA));
        EXPECT_FALSE(over.TakeChannelRoom());
        ServerSession other(9001, CallerCredentials{102, 4343}, true, factory);
        EXPECT_EQ(CreateIn(other), S_OK);
        full.pop_back();
        ServerSession again(9002, CallerCredentials{101, 4242}, true, factory);
        EXPECT_EQ(CreateIn(again), S_OK) << "a channel that ended gives its room back";
    }
    EXPECT_EQ(testing_support::LiveTestObjects(), 0) << "sessions release what their clients held";
    factory->Release();
}

class RegistrationScriptTest : public testing_support::TempRootTest {
protected:
    static std::optional<std::string> Text(const std::string& path, const char* name) {
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
        char value[512] = {};
        DWORD size = sizeof value;
        DWORD type = 0;
        const LSTATUS status = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
        RegCloseKey(key);
        if (status != ERROR_SUCCESS) return std::nullopt;
        return std::string(value);
    }
    static RegistrationScript Script() {
        RegistrationScript script = ClassScript({CLSID_TestObj, "TestObj Class", "KvTest.TestObj.1", "KvTest.TestObj",
                                                 "/opt/kvtest/server", IID_ITestObj, IID_ITestCounter});
        for (auto& more : {AppIdScript(IID_ITestObj, "kvtest", "kvtest.exe"),
                           TypeLibScript(IID_ITestCounter, "1.0", "KvTest 1.0 Typbibliothek")})
            script.keys.insert(script.keys.end(), more.keys.begin(), more.keys.end());
        return script;
    }
};

TEST_F(RegistrationScriptTest, AppliedAndRemovedAsOneUnit) {
    ASSERT_EQ(ApplyRegistrationScript(Script()), S_OK);
    const std::string clsid = GuidText(CLSID_TestObj);
    EXPECT_EQ(Text("CLSID\\" + clsid + "\\LocalServer32", ""), "/opt/kvtest/server");
    EXPECT_EQ(Text("CLSID\\" + clsid, "AppID"), GuidText(IID_ITestObj));
    EXPECT_EQ(Text("CLSID\\" + clsid, "TypeLib"), GuidText(IID_ITestCounter));
    EXPECT_EQ(Text("CLSID\\" + clsid + "\\ProgID", ""), "KvTest.TestObj.1");
    EXPECT_EQ(Text("KvTest.TestObj\\CurVer", ""), "KvTest.TestObj.1");
    EXPECT_EQ(Text("AppID\\kvtest.exe", "AppID"), GuidText(IID_ITestObj));
    EXPECT_EQ(Text("TypeLib\\" + GuidText(IID_ITestCounter) + "\\1.0", ""), "KvTest 1.0 Typbibliothek");
    // Classes of other servers stay.
    RegistrationScript other{{{"CLSID\\" + GuidText(IID_ITestNobody), {{"", "other"}}}}};
    ASSERT_EQ(ApplyRegistrationScript(other), S_OK);

    ASSERT_EQ(RemoveRegistrationScript(Script()), S_OK);
    EXPECT_FALSE(Text("CLSID\\" + clsid, ""));
    EXPECT_FALSE(Text("KvTest.TestObj.1", ""));
    EXPECT_FALSE(Text("AppID\\" + GuidText(IID_ITestObj), ""));
    EXPECT_EQ(Text("CLSID\\" + GuidText(IID_ITestNobody), ""), "other");
    EXPECT_EQ(RemoveRegistrationScript(Script()), S_OK) << "removing what is gone is no error";
}

TEST_F(RegistrationScriptTest, RefusedToAnUnprivilegedUserWithNothingWritten) {
    {
        testing_support::SimulatedUser user(testing_support::kUnprivilegedUid);
        EXPECT_EQ(ApplyRegistrationScript(Script()), E_ACCESSDENIED);
    }
    EXPECT_FALSE(Text("KvTest.TestObj.1", ""));
    ASSERT_EQ(ApplyRegistrationScript(Script()), S_OK);
    {
        testing_support::SimulatedUser user(testing_support::kUnprivilegedUid);
        EXPECT_EQ(RemoveRegistrationScript(Script()), E_ACCESSDENIED);
    }
    EXPECT_EQ(Text("CLSID\\" + GuidText(CLSID_TestObj) + "\\LocalServer32", ""), "/opt/kvtest/server");
}

// A class object of this process, reached through the host like any other client reaches it.
class InProcessServer : public testing_support::TempRootTest {
protected:
    void SetUp() override {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        testing_support::RegisterTestInterfaces();
        IClassFactory* factory = testing_support::NewTestClassFactory(nullptr);
        ASSERT_EQ(CoRegisterClassObject(CLSID_TestObj, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie_), S_OK);
        factory->Release();
    }
    void TearDown() override {
        CoRevokeClassObject(cookie_);
        CoUninitialize();
    }
    ITestObj* Create() {
        ITestObj* object = nullptr;
        EXPECT_EQ(CoCreateInstance(CLSID_TestObj, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestObj,
                                   reinterpret_cast<void**>(&object)),
                  S_OK);
        return object;
    }
    DWORD cookie_ = 0;
};

TEST_F(InProcessServer, CallsOfEveryKind) {
    ITestObj* object = Create();
    ASSERT_NE(object, nullptr);
    BYTE dad = 1, sad = 2;
    Bstr in(u"\u00e4 data \u20ac"), out;
    EXPECT_EQ(object->Data(5, &dad, &sad, in.value, &out.value), S_OK);
    EXPECT_EQ(dad, 2);
    EXPECT_EQ(sad, 1);
    EXPECT_EQ(out.Text(), in.Text());
    Bstr nothing;
    EXPECT_EQ(object->Data(0, &dad, &sad, nullptr, &nothing.value), S_FALSE) << "a success other than S_OK travels";
    EXPECT_EQ(nothing.value, nullptr) << "a null BSTR stays null";

    Bstr tag(u"tag"), data(u"old");
    EXPECT_EQ(object->Info(tag.value, &data.value), S_OK);
    EXPECT_EQ(data.Text(), u"tag=old");
    std::u16string big(64000, u'x');
    Bstr large(big);
    EXPECT_EQ(object->Info(tag.value, &large.value), S_OK);
    EXPECT_EQ(large.Text().size(), big.size() + 4) << "a control request's whole buffer fits";

    ULONG sum = 0;
    LONG negated = 0;
    EXPECT_EQ(object->Numbers(0xFF, 0xFFFF, 0x10000, -1, &sum, &negated), S_OK);
    EXPECT_EQ(sum, 0xFFu + 0xFFFFu + 0x10000u - 1u);
    EXPECT_EQ(negated, 1);

    ULONG pid = 0, uid = 0;
    EXPECT_EQ(object->Caller(1, &pid, &uid), S_OK);
    EXPECT_EQ(pid, static_cast<ULONG>(::getpid()));
    EXPECT_EQ(uid, static_cast<ULONG>(::getuid()));
    EXPECT_EQ(object->GetTypeInfoCount(nullptr), E_NOTIMPL);
    EXPECT_EQ(object->Release(), 0u);
}

// At exit a thread's own objects go before what the program's statics and exit handlers still do: a
// call on a proxy from there (a global's destructor releasing its object) works on rooms of its own.
ITestObj* g_lateObject = nullptr;

// An exit handler: runs after the thread's own objects are gone, and ends the process before anything else.
void CallLateAndEnd() {
    BYTE dad = 1, sad = 2;
    Bstr in(u"late"), out;
    LONG live = 0;
    const bool ok = g_lateObject->Data(4, &dad, &sad, in.value, &out.value) == S_OK && out.Text() == u"late" &&
                    g_lateObject->Objects(&live) == S_OK && live == 1 && g_lateObject->Release() == 0;
    ::_exit(ok ? 0 : 1);
}

TEST_F(InProcessServer, ACallAfterTheThreadsOwnObjectsWentAtExitStillWorks) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (CoCreateInstance(CLSID_TestObj, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestObj,
                             reinterpret_cast<void**>(&g_lateObject)) != S_OK)
            ::_exit(2);
        LONG live = 0;
        if (g_lateObject->Objects(&live) != S_OK) ::_exit(2);
        std::atexit(CallLateAndEnd);
        std::exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(testing_support::Eventually([] { return testing_support::LiveTestObjects() == 0; }));
}

TEST_F(InProcessServer, InterfacesAndClassesNobodyServes) {
    ITestObj* object = Create();
    ASSERT_NE(object, nullptr);
    ITestCounter* counter = nullptr;
    ASSERT_EQ(object->QueryInterface(IID_ITestCounter, reinterpret_cast<void**>(&counter)), S_OK);
    LONG live = 0;
    EXPECT_EQ(object->Objects(&live), S_OK);
    EXPECT_EQ(live, 1);
    LONG count = 0;
    EXPECT_EQ(counter->Count(&count), S_OK);
    EXPECT_EQ(count, 1) << "the second interface is the same object";
    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(object->QueryInterface(IID_ITestNobody, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(CoCreateInstance(CLSID_TestObj, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestNobody, &none), E_NOINTERFACE);
    EXPECT_EQ(CoCreateInstance(IID_ITestNobody, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestObj, &none), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(none, nullptr);
    counter->Release();
    object->Release();
    EXPECT_TRUE(testing_support::Eventually([] { return testing_support::LiveTestObjects() == 0; }))
        << "the last proxies' Release reached the object";
}

TEST_F(InProcessServer, ASuspendedProcessTakesNoNewClientAndKeepsItsObjects) {
    ITestObj* object = Create();
    ASSERT_NE(object, nullptr);
    // A client the host handed over before the suspension, making its object after it.
    IClassFactory* factory = testing_support::NewTestClassFactory(nullptr);
    auto handedBefore = std::make_unique<ServerSession>(1, CallerCredentials{::getpid(), ::getuid()}, true, factory);
    ASSERT_EQ(CoSuspendClassObjects(), S_OK);
    EXPECT_EQ(CreateIn(*handedBefore), CO_E_SERVER_STOPPING) << "refused, so that it activates anew";
    void* none = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_TestObj, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestObj, &none), REGDB_E_CLASSNOTREG)
        << "the host no longer lists the class";
    DWORD another = 0;
    EXPECT_EQ(CoRegisterClassObject(CLSID_TestObj, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &another),
              CO_E_SERVER_STOPPING);
    BYTE dad = 1, sad = 2;
    Bstr in(u"still served"), out;
    EXPECT_EQ(object->Data(5, &dad, &sad, in.value, &out.value), S_OK) << "objects already made live on";
    EXPECT_EQ(out.Text(), in.Text());
    object->Release();
    handedBefore.reset();
    factory->Release();
    EXPECT_EQ(CoRevokeClassObject(cookie_), S_OK) << "the class object stays registered here until revoked";
    cookie_ = 0;
}

TEST_F(InProcessServer, ASlowMethodHoldsUpOnlyItsOwnCaller) {
    ITestObj* object = Create();
    ASSERT_NE(object, nullptr);
    auto slow = std::async(std::launch::async, [&] { return object->Sleep(60000); });
    // Other calls on the same object, from other threads, are answered meanwhile.
    std::vector<std::future<HRESULT>> quick;
    for (int i = 0; i < 8; ++i)
        quick.push_back(std::async(std::launch::async, [&] {
            ULONG sum = 0;
            LONG negated = 0;
            return object->Numbers(1, 2, 3, 4, &sum, &negated);
        }));
    for (auto& q : quick) EXPECT_EQ(q.get(), S_OK);
    EXPECT_EQ(slow.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    testing_support::WakeSleepers();
    EXPECT_EQ(slow.get(), S_OK);
    object->Release();
}

TEST_F(InProcessServer, RpcSsIsARunningServiceOfTheHost) {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    ASSERT_NE(manager, nullptr);
    SC_HANDLE rpc = OpenServiceA(manager, "RPCSS", SERVICE_QUERY_STATUS | SERVICE_STOP);
    ASSERT_NE(rpc, nullptr);
    SERVICE_STATUS status{};
    ASSERT_TRUE(QueryServiceStatus(rpc, &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
    EXPECT_FALSE(ControlService(rpc, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_SERVICE_CONTROL);
    CloseServiceHandle(rpc);
    CloseServiceHandle(manager);
}

}  // namespace
