// Local COM across processes: the test server started by the host (as its LocalServer32 program
// and as a service), called by this process and by kvcomtest_client as this user and as another
// local user; clients and servers killed with objects and calls in flight.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/client/processes/service_control.h"
#include "platform/client/objects/synch.h"
#include "platform/com/com_api.h"
#include "platform/com/registration_script.h"
#include "platform/registry/registry.h"
#include "platform/client/host/syshost_launcher.h"
#include "testing/child_process.h"
#include "testing/com_test_interface.h"
#include "testing/eventually.h"
#include "testing/scoped_env.h"
#include "testing/system_users.h"
#include "testing/temp_root.h"

namespace {

using namespace platform::com;
using testing_support::ChildProcess;
using testing_support::CLSID_TestObj;
using testing_support::IID_ITestObj;
using testing_support::ITestObj;

// The class registration and the AppID key both carry this id, so RegisterService can turn the
// same class into a service by adding values under its AppID key.
constexpr GUID kAppId = {0x3E55A0B1, 0x22C4, 0x4F6E, {0xA7, 0x10, 0x6B, 0x01, 0x9E, 0x33, 0x72, 0xC5}};
constexpr const char* kClient = "kvcomtest_client";

using Bstr = testing_support::TestBstr;

// Signal 0 delivers nothing and only checks that the process exists. Only ESRCH counts as gone:
// EPERM would mean a living process of another user, and an ended child still answers until its
// parent has reaped it.
bool ProcessGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// SetUp registers only the interfaces, so each test registers the server variant it needs before
// its first Create. Proxies have to be released in the test body, before TearDown leaves COM.
class ComProcesses : public testing_support::TempRootTest {
protected:
    void SetUp() override {
        // The multithreaded apartment lets the tests use one proxy from several threads without
        // marshalling it. S_OK is asked for exactly, because S_FALSE would mean that this thread
        // had already joined COM.
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        testing_support::RegisterTestInterfaces();
    }
    void TearDown() override { CoUninitialize(); }

    // The test class, served by kvcomtest_server started with `options` (and "-Embedding").
    void RegisterLocalServer(const std::string& options = "") {
        const std::string program = (ChildProcess::OwnFolder() / "kvcomtest_server").string();
        // The options become part of the registered command line, so they take effect when a
        // server is started from it, not in one that already runs.
        ASSERT_EQ(ApplyRegistrationScript(ClassScript({CLSID_TestObj, "TestObj Class", "KvTest.TestObj.1", "KvTest.TestObj",
                                                       program + (options.empty() ? "" : " " + options), kAppId,
                                                       kAppId})),
                  S_OK);
        ASSERT_EQ(ApplyRegistrationScript(AppIdScript(kAppId, "kvcomtest", "kvcomtest_server")), S_OK);
    }
    // The test class served by the service KvComTest (kvcomtest_server -Service), which COM starts
    // with `parameters`.
    void RegisterService(const char* parameters) {
        // This has to come first: it writes the AppID key, which is only opened further down, not
        // created.
        RegisterLocalServer();
        const std::string program = (ChildProcess::OwnFolder() / "kvcomtest_server").string();
        SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(manager, nullptr);
        const std::string image = program + " -Service";
        // The list of dependencies ends with an empty string: the written \0 ends the name and the
        // literal's own terminator ends the list.
        const char dependencies[] = "RPCSS\0";
        // Demand start leaves the service stopped here, so that a client's activation is what
        // starts it.
        SC_HANDLE service = CreateServiceA(manager, "KvComTest", "Kavira COM test", SERVICE_ALL_ACCESS,
                                           SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                           image.c_str(), nullptr, nullptr, dependencies, nullptr, nullptr);
        ASSERT_NE(service, nullptr) << GetLastError();
        CloseServiceHandle(service);
        CloseServiceHandle(manager);
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, ("AppID\\" + GuidText(kAppId)).c_str(), 0, KEY_WRITE, &key),
                  ERROR_SUCCESS);
        // The size counts the terminator: 9 characters of the name and 1 make 10.
        RegSetValueExA(key, "LocalService", 0, REG_SZ, reinterpret_cast<const BYTE*>("KvComTest"), 10);
        RegSetValueExA(key, "ServiceParameters", 0, REG_SZ, reinterpret_cast<const BYTE*>(parameters),
                       static_cast<DWORD>(std::strlen(parameters) + 1));
        RegCloseKey(key);
    }
    // The pointer is cleared first, so a failed activation leaves null and not a stale object. An
    // object still held in it is not released here; the caller does that before using the variable
    // again. CLSCTX_LOCAL_SERVER rules out an in-process server.
    HRESULT Create(ITestObj*& object) {
        object = nullptr;
        return CoCreateInstance(CLSID_TestObj, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestObj,
                                reinterpret_cast<void**>(&object));
    }
    // The server itself answers with its process id, so this has to be asked while an object is
    // alive; the tests keep the number to watch the process after the last Release.
    static ULONG ServerPid(ITestObj* object) {
        ULONG pid = 0;
        EXPECT_EQ(object->Process(&pid), S_OK);
        return pid;
    }
    // The count starts at -1, so a failed call cannot pass for a real number of objects. The
    // failure is recorded even when Eventually goes on to try again.
    static LONG Live(ITestObj* object) {
        LONG live = -1;
        EXPECT_EQ(object->Objects(&live), S_OK);
        return live;
    }
};

TEST_F(ComProcesses, TheLocalServerIsStartedCalledAndEndsWithItsLastObject) {
    RegisterLocalServer();
    ITestObj* object = nullptr;
    ASSERT_EQ(Create(object), S_OK);
    ITestObj* second = nullptr;
    ASSERT_EQ(Create(second), S_OK);
    const ULONG server = ServerPid(object);
    EXPECT_NE(server, static_cast<ULONG>(::getpid()));
    EXPECT_EQ(ServerPid(second), server) << "a running server is found, not started again";

    BYTE dad = 1, sad = 2;
    Bstr in(u"command \u00fc"), out;
    EXPECT_EQ(object->Data(7, &dad, &sad, in.value, &out.value), S_OK);
    EXPECT_EQ(out.Text(), in.Text());
    // The server exchanges the two address bytes: dad goes in as 1 and comes back with the 2 of
    // sad. ManyThreadsCallAtOnce checks both directions.
    EXPECT_EQ(dad, 2);
    Bstr tag(u"GET_READER_LIST"), data(u"x");
    EXPECT_EQ(object->Info(tag.value, &data.value), S_OK);
    EXPECT_EQ(data.Text(), u"GET_READER_LIST=x");
    ULONG sum = 0;
    LONG negated = 0;
    // The negative argument shows that the sign survives the call: 1 + 2 + 3 - 4 gives 2, and -4
    // negated gives 4.
    EXPECT_EQ(object->Numbers(1, 2, 3, -4, &sum, &negated), S_OK);
    EXPECT_EQ(sum, 2u);
    EXPECT_EQ(negated, 4);
    ULONG pid = 0, uid = 0;
    // The caller as the server sees it has to be this process and this user, not the host that
    // started the server.
    EXPECT_EQ(object->Caller(1, &pid, &uid), S_OK);
    EXPECT_EQ(pid, static_cast<ULONG>(::getpid()));
    EXPECT_EQ(uid, static_cast<ULONG>(::getuid()));
    EXPECT_EQ(Live(object), 2);

    second->Release();
    object->Release();
    EXPECT_TRUE(testing_support::Eventually([&] { return ProcessGone(static_cast<pid_t>(server)); }))
        << "a server that is not a service ends when its last object goes";
}

TEST_F(ComProcesses, AClientThatComesWhileTheServerEndsGetsALiveObjectFromANewServer) {
    // The server lingers after its last object went, before it revokes its class and ends.
    const std::string linger = (root() / "linger").string();
    RegisterLocalServer("--linger-at-end " + linger);
    ITestObj* first = nullptr;
    ASSERT_EQ(Create(first), S_OK);
    const ULONG ending = ServerPid(first);
    first->Release();
    // The file is the server's sign that it has begun to end. Without this wait the next Create
    // could still reach it as an ordinary running server.
    ASSERT_TRUE(testing_support::Eventually([&] { return std::filesystem::exists(linger); }));

    ITestObj* object = nullptr;
    ASSERT_EQ(Create(object), S_OK);
    const ULONG server = ServerPid(object);
    EXPECT_NE(server, ending) << "a server that has begun to end takes no new client";
    // The old server is let go only now, after the new object exists, so the Create above surely
    // ran while the old process was still ending.
    std::ofstream(linger + ".go").put('\n');
    EXPECT_TRUE(testing_support::Eventually([&] { return ProcessGone(static_cast<pid_t>(ending)); }));
    BYTE dad = 1, sad = 2;
    Bstr in(u"after the end"), out;
    EXPECT_EQ(object->Data(7, &dad, &sad, in.value, &out.value), S_OK) << "the object outlives the ended server";
    EXPECT_EQ(out.Text(), in.Text());
    object->Release();
    EXPECT_TRUE(testing_support::Eventually([&] { return ProcessGone(static_cast<pid_t>(server)); }));
}

TEST_F(ComProcesses, TheServiceOfTheClassIsStartedThroughTheServiceControlManager) {
    RegisterService("-Service");
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    SC_HANDLE service = OpenServiceA(manager, "KvComTest", SERVICE_ALL_ACCESS);
    ASSERT_NE(service, nullptr);
    ITestObj* object = nullptr;
    ASSERT_EQ(Create(object), S_OK) << "the service starts, its dependency RpcSs runs already";
    SERVICE_STATUS status{};
    ASSERT_TRUE(QueryServiceStatus(service, &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
    object->Release();
    EXPECT_EQ(Create(object), S_OK) << "a service stays when its last object goes";
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    LONG live = 0;
    // The stop takes effect some time after ControlService returns, so calls may still succeed for
    // a while. The first failure may carry another code; the lasting one is checked by the call
    // after it.
    EXPECT_TRUE(testing_support::Eventually([&] { return FAILED(object->Objects(&live)); }));
    EXPECT_EQ(object->Objects(&live), RPC_E_DISCONNECTED) << "calls on a gone server fail, and keep failing";
    // The proxy belongs to this process and is released even though its server is gone.
    object->Release();
    DeleteService(service);
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
}

// With a bound far longer than the test may take.
class ComLongBound : public ComProcesses {
    // One hour. As a member it is set before SetUp runs and stays until after TearDown.
    testing_support::ScopedEnv bound_{"KAVIRA_SYSHOST_COM_ACTIVATION_MS", "3600000"};
};

TEST_F(ComLongBound, AServiceThatStopsBeforeItRegistersFailsItsClientsAtOnce) {
    RegisterService("-NotServing");
    // The activation runs on a thread of its own, so the test can stop waiting for it long before
    // the hour is over.
    auto created = std::async(std::launch::async, [&] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        ITestObj* object = nullptr;
        const HRESULT hr = Create(object);
        CoUninitialize();
        return hr;
    });
    // Without stopping the host, a client stuck here would hold up get() below, and the future's
    // destructor too, until the bound ran out.
    if (created.wait_for(testing_support::kEventuallyBound) != std::future_status::ready) {
        ADD_FAILURE() << "the client waited for the bound, not for the service";
        syshost::StopHost(root());  // lets the client go
    }
    EXPECT_EQ(created.get(), CO_E_SERVER_EXEC_FAILURE);
}

// The host reads its bound when it starts, in SetUp.
class ComShortBound : public ComProcesses {
protected:
    // One constant feeds the environment, the search in the host's log and the limits the test
    // checks, so the three cannot drift apart.
    static constexpr int kBoundMs = 500;

private:
    testing_support::ScopedEnv bound_{"KAVIRA_SYSHOST_COM_ACTIVATION_MS", std::to_string(kBoundMs).c_str()};
};

// The times the host measured from a server's start to the end of its bound, as its log tells them.
std::vector<long long> BoundsRunOut(const std::filesystem::path& root, int boundMs) {
    std::vector<long long> measured;
    std::ifstream in(root / "log" / "syshost.log");
    const std::string told = " not registered within " + std::to_string(boundMs) + " ms (";
    for (std::string line; std::getline(in, line);)
        if (const auto at = line.find(told); at != std::string::npos)
            measured.push_back(std::atoll(line.c_str() + at + told.size()));
    return measured;
}

TEST_F(ComShortBound, AServerThatFailsToRegisterFailsItsClientsWithinTheBound) {
    ITestObj* object = nullptr;
    // Each activation fails within the bound, not the default half a minute.
    auto failsWithinTheBound = [&](const char* what) {
        // A new watch for each activation, so the time of one case does not count against the
        // next.
        const testing_support::Stopwatch watch;
        EXPECT_EQ(Create(object), CO_E_SERVER_EXEC_FAILURE) << what;
        EXPECT_LE(watch.Ms(), kBoundMs + testing_support::kBoundMargin.count()) << what;
    };
    RegisterLocalServer("--never-register");
    failsWithinTheBound("a server that never registers");
    // The bound judged by the host's own measure, from the server's start to the failure: a loaded
    // machine delays the test's client by far more than the host's timer.
    const std::vector<long long> measured = BoundsRunOut(root(), kBoundMs);
    ASSERT_EQ(measured.size(), 1u) << "the host told the bound it ran out of";
    // With a bound of 500 ms the host's measure has to lie from 500 up to, but not including, 1500
    // ms: neither given up early nor far too late.
    EXPECT_GE(measured[0], kBoundMs);
    EXPECT_LT(measured[0], 3 * kBoundMs);
    RegisterLocalServer("--exit-at-once");
    failsWithinTheBound("a server that ends at once");
    RegisterLocalServer("--no-such-option-is-harmless");
    // The empty name is the key's default value, which holds the command line. Only this value is
    // replaced; the rest of the registration just made stays valid.
    ASSERT_EQ(ApplyRegistrationScript({{{"CLSID\\" + GuidText(CLSID_TestObj) + "\\LocalServer32",
                                         {{"", "/nonexistent/server"}}}}}),
              S_OK);
    failsWithinTheBound("a server that does not exist");
    EXPECT_EQ(object, nullptr);
}

TEST_F(ComProcesses, AKilledClientsObjectsAreReleasedInTheServer) {
    RegisterLocalServer();
    ITestObj* object = nullptr;
    ASSERT_EQ(Create(object), S_OK);
    // Created before the child starts, so the name exists when the child looks for it. It is a
    // manual-reset event, so it stays signalled once set.
    HANDLE held = CreateEventA(nullptr, TRUE, FALSE, "Global\\kvcom_held");
    ASSERT_NE(held, nullptr);
    ChildProcess holder(kClient, {"hold", "3"});
    ASSERT_EQ(WaitForSingleObject(held, 20000), WAIT_OBJECT_0);
    // One object of this process and the three of the holder.
    EXPECT_EQ(Live(object), 4);
    // SIGKILL leaves the child no chance to release anything, so the fall from 4 to 1 has to come
    // from the loss of the client being noticed.
    holder.Kill();
    EXPECT_TRUE(testing_support::Eventually([&] { return Live(object) == 1; }));
    const ULONG server = ServerPid(object);
    object->Release();
    EXPECT_TRUE(testing_support::Eventually([&] { return ProcessGone(static_cast<pid_t>(server)); }));
    CloseHandle(held);
}

TEST_F(ComProcesses, AServerKilledInACallFailsThatCallAndTheLaterOnes) {
    RegisterLocalServer();
    ITestObj* object = nullptr;
    ASSERT_EQ(Create(object), S_OK);
    const ULONG server = ServerPid(object);
    // Ten minutes, far longer than the test, so the call can end only through the death of the
    // server.
    auto pending = std::async(std::launch::async, [&] { return object->Sleep(600000); });
    // A timeout is the wanted result here: the call is still pending when the server is killed.
    ASSERT_EQ(pending.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    ::kill(static_cast<pid_t>(server), SIGKILL);
    // The call cut off in flight and the calls made afterwards fail with different codes: server
    // unavailable for the first, disconnected for the later ones.
    EXPECT_EQ(pending.get(), HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE));
    LONG live = 0;
    EXPECT_EQ(object->Objects(&live), RPC_E_DISCONNECTED);
    object->Release();
    ITestObj* again = nullptr;
    ASSERT_EQ(Create(again), S_OK) << "the next client starts a new server";
    EXPECT_NE(ServerPid(again), server);
    again->Release();
}

TEST_F(ComProcesses, ManyThreadsCallAtOnce) {
    RegisterLocalServer();
    ITestObj* shared = nullptr;
    ASSERT_EQ(Create(shared), S_OK);
    std::vector<std::future<bool>> threads;
    // Eight threads with up to 200 calls each; a thread stops at its first wrong answer.
    for (int t = 0; t < 8; ++t)
        threads.push_back(std::async(std::launch::async, [&, t] {
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            ITestObj* own = nullptr;
            if (FAILED(Create(own))) return false;
            bool ok = true;
            for (int i = 0; i < 200 && ok; ++i) {
                // Odd calls go to the thread's own object and even ones to the shared one, so both
                // separate objects and a single contended object are under load.
                ITestObj* target = (i % 2) ? own : shared;
                // Lengths run from 0 to 49, so the empty string is sent too (i = 0, 50, 100, 150).
                // Each thread has its own letter, 'a' to 'h', which shows up an answer that went
                // to the wrong thread.
                std::u16string text(static_cast<std::size_t>(i % 50), static_cast<char16_t>(u'a' + t));
                Bstr in(text), out;
                BYTE dad = static_cast<BYTE>(t), sad = static_cast<BYTE>(i);
                const HRESULT hr = target->Data(1, &dad, &sad, in.value, &out.value);
                // The addresses come back exchanged: thread 3 in call 7 sends dad 3 and sad 7 and
                // has to get dad 7 and sad 3. As i stays below 200, it fits a byte.
                ok = hr == S_OK && out.Text() == text && dad == static_cast<BYTE>(i) && sad == static_cast<BYTE>(t);
                if (!ok) ADD_FAILURE() << "thread " << t << " call " << i << ": " << std::hex << hr;
            }
            own->Release();
            CoUninitialize();
            return ok;
        }));
    // get() waits for each thread, so none still uses the shared object when it is released below.
    for (auto& t : threads) EXPECT_TRUE(t.get());
    shared->Release();
}

TEST_F(ComProcesses, AnotherProcessesObjectIdIsRefused) {
    RegisterLocalServer();
    ITestObj* object = nullptr;
    ASSERT_EQ(Create(object), S_OK);
    // The cast holds because the object lives in another process, so what Create returned is a
    // proxy and not the object itself.
    const auto ipid = static_cast<platform::com::Proxy<ITestObj>*>(object)->Ipid();
    ChildProcess forger(kClient, {"forge", std::to_string(ipid)});
    EXPECT_EQ(forger.Wait(), 0u);
    EXPECT_EQ(Live(object), 1) << "the object is untouched";
    object->Release();
}

// Runs as root only: the second user is a throw-away system user.
class ComSecondUser : public ComProcesses {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a test user";
        users_ = std::make_unique<testing_support::SystemUsers>(1);
        ASSERT_TRUE(users_->Ok());
        // The other user has to be able to enter the root and read in it; writing stays with the
        // owner.
        ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
        ComProcesses::SetUp();
    }
    // Puts the user id before the client's own arguments, so {"caller"} becomes {"--as-uid",
    // "<uid>", "caller"}. It returns only when the client has ended, with 0 when the client found
    // what its mode expects.
    DWORD RunAsOther(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"--as-uid", std::to_string(users_->Uid(0))});
        ChildProcess other(kClient, arguments);
        return other.Wait();
    }
    std::unique_ptr<testing_support::SystemUsers> users_;
};

TEST_F(ComSecondUser, IsKnownByItsCredentialsAndKeptOutWhereTheServerSaysSo) {
    RegisterLocalServer();
    EXPECT_EQ(RunAsOther({"caller"}), 0u) << "the server saw another caller than the process and user that called";
    // The new option needs a newly started server; by now RunAsOther has waited for the first
    // client to end.
    RegisterLocalServer("--owner-only");
    EXPECT_EQ(RunAsOther({"refused"}), 0u);
    ITestObj* object = nullptr;
    ASSERT_EQ(Create(object), S_OK) << "the server's own user still gets in";
    object->Release();
}

class ComSecondUserLimited : public ComSecondUser {
    // Set before SetUp, like the activation bounds above, so it is in the environment when the
    // fixture starts up.
    testing_support::ScopedEnv limit_{"KAVIRA_SYSHOST_MAX_DESCRIPTORS", "12"};
};

TEST_F(ComSecondUserLimited, OverTheLimitsGetsNoMoreWhileOthersGoOn) {
    RegisterLocalServer();
    ITestObj* object = nullptr;
    ASSERT_EQ(Create(object), S_OK);
    // This process holds its object throughout, so the other user meets the limit while a client
    // of another user is being served.
    EXPECT_EQ(RunAsOther({"quota"}), 0u);
    ITestObj* more = nullptr;
    // A new activation by this user still succeeds after the other user has run into the limit, so
    // the limit is not shared between users.
    EXPECT_EQ(Create(more), S_OK);
    more->Release();
    object->Release();
}

}  // namespace
