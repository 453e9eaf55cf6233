/*
 * Drives the service module in-process against a temporary system root, with recorders in place of
 * the debug channel, the reader threads and the program launcher. The tests check registration,
 * the single-instance rule, the ways Run ends, power events and the event log through what reaches
 * these recorders, the registry and the service manager. Run blocks, so tests that need it start
 * it with std::async, wait until the recorders show that it is up and only then ask it to quit.
 * Log text and thread calls are written on one thread and read on another, which is why both are
 * guarded by mutexes.
 */
#include "cardsvc/frame/service_module.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/system/registry.h"
#include "platform/base/error.h"
#include "platform/client/objects/synch.h"
#include "platform/registry/registry.h"
#include "testing/fake_clock.h"
#include "testing/temp_root.h"

namespace {

using namespace std::chrono_literals;

// The module's channel, kept for the test to read.
class RecordingOutput : public CDebugOutput {
public:
    // Keeps references only, so the sink and its lock have to outlive the module that owns this
    // channel.
    explicit RecordingOutput(std::string& sink, std::mutex& lock) : sink_(sink), lock_(lock) {}
    BOOL Flush(std::string& pending) override {
        std::lock_guard guard(lock_);
        sink_ += pending;
        pending.clear();
        return TRUE;
    }

private:
    std::string& sink_;
    std::mutex& lock_;
};

// Records the calls as one string, so a single comparison checks both their number and their
// order. A start without a debug channel is written differently and fails the comparison.
class RecordingThreads : public IReaderThreadControl {
public:
    BOOL StartThreads(CDebugOutput* debug) override {
        std::lock_guard guard(lock);
        calls += debug != nullptr ? "start;" : "start(no channel);";
        return TRUE;
    }
    BOOL StopThreads() override {
        std::lock_guard guard(lock);
        calls += "stop;";
        return TRUE;
    }
    std::string Calls() {
        std::lock_guard guard(lock);
        return calls;
    }
    std::mutex lock;
    std::string calls;
};

class ServiceModuleTest : public testing_support::TempRootTest {
protected:
    // Since this channel is not the dummy, WinMain keeps it. SetHooks replaces the defaults as a
    // whole, so the class hooks are empty here and Run registers no class objects. Init prepares
    // the status record for the tests that call Run or HandlerEx without WinMain.
    ServiceModuleTest() {
        module_.SetDebugOutput(std::make_unique<RecordingOutput>(log_, logLock_));
        CServiceModule::Hooks hooks;
        hooks.threads = &threads_;
        // Stores the program followed by its argument vector, so the path shows up twice when
        // argv[0] repeats it.
        hooks.execProgram = [this](const std::string& program, const std::vector<std::string>& argv) {
            executed_.push_back(program);
            executed_.insert(executed_.end(), argv.begin(), argv.end());
            return execResult_;
        };
        hooks.modulePath = [] { return std::string("/opt/kavira/bin/cardsvc"); };
        module_.SetHooks(hooks);
        module_.Init();
    }
    std::string Log() {
        std::lock_guard guard(logLock_);
        return log_;
    }
    void SetProductDword(const char* name, DWORD value) {
        CRegistry(HKEY_LOCAL_MACHINE).WriteDword(CServiceModule::kProductKey, name, &value);
    }
    static bool KeyExists(HKEY root, const std::string& path) {
        HKEY key = nullptr;
        if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
        RegCloseKey(key);
        return true;
    }

    std::mutex logLock_;
    std::string log_;
    RecordingThreads threads_;
    std::vector<std::string> executed_;
    // Just above the limit of 31, so the launcher counts as having started the program unless a
    // test lowers it.
    UINT execResult_ = 33;
    // Declared last and so destroyed first, while the log, its lock and the thread recorder it
    // refers to still exist.
    CServiceModule module_;
};

// Goes through the three registration states in turn: as a service, as a plain local server, and
// removed.
TEST_F(ServiceModuleTest, RegisterAsServiceWritesTheAppIdAndInstallsTheService) {
    ASSERT_EQ(module_.RegisterServer(TRUE, TRUE), S_OK);
    const std::string appIdKey = std::string("AppID\\") + CServiceModule::kAppId;
    CRegistry classes(HKEY_CLASSES_ROOT);
    std::string text;
    EXPECT_TRUE(classes.ReadString(appIdKey.c_str(), "LocalService", text));
    EXPECT_EQ(text, "cardsvc");
    EXPECT_TRUE(classes.ReadString(appIdKey.c_str(), "ServiceParameters", text));
    EXPECT_EQ(text, "-Service");
    EXPECT_TRUE(classes.ReadString("AppID\\cardsvc.exe", "AppID", text));
    EXPECT_EQ(text, CServiceModule::kAppId);
    ASSERT_TRUE(module_.IsInstalled());
    // Both classes, served by this program under the service's application id.
    for (const char* clsid : {"{4B738C36-6652-4277-A3B2-7B6D55D774F5}", "{AFEDC4E0-B4CA-416B-8D28-416269228696}"}) {
        const std::string key = std::string("CLSID\\") + clsid;
        EXPECT_TRUE(classes.ReadString((key + "\\LocalServer32").c_str(), nullptr, text)) << clsid;
        EXPECT_EQ(text, "/opt/kavira/bin/cardsvc");
        EXPECT_TRUE(classes.ReadString(key.c_str(), "AppID", text));
        EXPECT_EQ(text, CServiceModule::kAppId);
    }
    EXPECT_TRUE(classes.ReadString("CPcScComService.SigAllObj\\CLSID", nullptr, text));
    EXPECT_EQ(text, "{AFEDC4E0-B4CA-416B-8D28-416269228696}");

    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    ASSERT_NE(manager, nullptr);
    SC_HANDLE service = OpenServiceA(manager, "cardsvc", SERVICE_QUERY_CONFIG);
    ASSERT_NE(service, nullptr);
    // The query functions put the structure at the start of the buffer and its strings behind it,
    // so the buffer needs the structure's alignment and room for the text. It is used again for
    // the description below.
    alignas(8) char room[2048];
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(room);
    DWORD needed = 0;
    ASSERT_TRUE(QueryServiceConfigA(service, config, sizeof room, &needed));
    EXPECT_EQ(config->dwServiceType, SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS);
    EXPECT_EQ(config->dwStartType, SERVICE_AUTO_START);
    EXPECT_STREQ(config->lpBinaryPathName, "/opt/kavira/bin/cardsvc");
    // The comparison stops at the first zero byte, so it sees the first entry of the dependency
    // list.
    EXPECT_STREQ(config->lpDependencies, "RPCSS");
    EXPECT_STREQ(config->lpDisplayName, "Kavira PC/SC COM Service ");
    ASSERT_TRUE(QueryServiceConfig2A(service, SERVICE_CONFIG_DESCRIPTION, reinterpret_cast<BYTE*>(room), sizeof room,
                                     &needed));
    EXPECT_STREQ(reinterpret_cast<SERVICE_DESCRIPTIONA*>(room)->lpDescription,
                 "Mandatory for all Kavira smart card readers");
    CloseServiceHandle(service);
    CloseServiceHandle(manager);

    // A local-server registration replaces the service entry and the service flag.
    ASSERT_EQ(module_.RegisterServer(TRUE, FALSE), S_OK);
    EXPECT_FALSE(module_.IsInstalled());
    EXPECT_FALSE(classes.ReadString(appIdKey.c_str(), "LocalService", text));

    // The local-server registration has just removed the service, so it is installed again to give
    // UnregisterServer something to remove.
    ASSERT_EQ(module_.RegisterServer(TRUE, TRUE), S_OK);
    ASSERT_EQ(module_.UnregisterServer(), S_OK);
    EXPECT_FALSE(module_.IsInstalled());
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, appIdKey));
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, "AppID\\cardsvc.exe"));
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, "CLSID\\{4B738C36-6652-4277-A3B2-7B6D55D774F5}"));
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, "CPcScComService.CtApiObj.1"));
}

TEST_F(ServiceModuleTest, WithoutTheAppIdTheRegistryErrorEndsTheStartBeforeTheMutex) {
    // "Service" followed by "Debug" is no registering switch: nothing is registered.
    EXPECT_EQ(module_.WinMain("/Service /Debug"), static_cast<int>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, std::string("AppID\\") + CServiceModule::kAppId));
    EXPECT_FALSE(module_.IsInstalled());
    // With the last error cleared, ERROR_ALREADY_EXISTS could only come from this creation, and it
    // would mean that the module still holds an object of that name.
    SetLastError(ERROR_SUCCESS);
    HANDLE mutex = CreateMutexA(nullptr, FALSE, CServiceModule::kRunningMutex);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));  // the service never made it
    CloseHandle(mutex);
}

TEST_F(ServiceModuleTest, ASecondInstanceEndsWithMinus100) {
    // Without the AppID key WinMain would return the registry error before it reaches the mutex.
    ASSERT_EQ(module_.RegisterServer(TRUE, FALSE), S_OK);
    // The first instance holds the mutex on a thread of its own, as another process would.
    std::promise<void> held, done;
    // A mutex can be taken again by the thread that owns it, so holding it on the test's own
    // thread would let WinMain's wait succeed.
    std::thread first([&] {
        HANDLE mutex = CreateMutexA(nullptr, TRUE, CServiceModule::kRunningMutex);
        held.set_value();
        done.get_future().wait();
        CloseHandle(mutex);
    });
    // Makes sure that the mutex is held before WinMain looks for it.
    held.get_future().wait();
    const int exitCode = module_.WinMain("");
    done.set_value();
    first.join();
    EXPECT_EQ(exitCode, CServiceModule::kSecondInstanceExit);
    EXPECT_NE(Log().find("#ERROR: Hups there is already an instance running..."), std::string::npos);
    // The second instance has to end before Run, so the reader threads are never touched.
    EXPECT_EQ(threads_.Calls(), "");
}

TEST_F(ServiceModuleTest, AMutexNobodyHoldsDoesNotStandForAnInstance) {
    ASSERT_EQ(module_.RegisterServer(TRUE, FALSE), S_OK);
    // Created without an owner: WinMain finds the name in use, but its zero-timeout wait gets the
    // mutex at once and the start goes on.
    HANDLE leftover = CreateMutexA(nullptr, FALSE, CServiceModule::kRunningMutex);
    ASSERT_NE(leftover, nullptr);
    auto run = std::async(std::launch::async, [&] { return module_.WinMain(""); });
    // Ends when the reader threads have started or WinMain has returned, so a start that fails
    // leads to a failed expectation instead of an endless loop.
    while (threads_.Calls().empty() && run.wait_for(5ms) == std::future_status::timeout) {
    }
    EXPECT_EQ(threads_.Calls(), "start;");
    // Posted only after the threads have started. Run clears the quit flag on its way up, so an
    // earlier request would be lost.
    module_.PostQuit();
    ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(run.get(), 0);
    EXPECT_NE(Log().find("OK, first instance"), std::string::npos);
    CloseHandle(leftover);
}

// Runs the same sequence without and with HardExit. The value 7 left in Exit beforehand must not
// end the run, while the 1 written later must.
TEST_F(ServiceModuleTest, ExitValueEndsRunAndStopsTheThreadsUnlessHardExit) {
    module_.SetService(false);
    for (DWORD hardExit : {0u, 1u}) {
        SetProductDword("HardExit", hardExit);
        SetProductDword("Exit", 7);  // Run clears it on the way up
        threads_.calls.clear();
        auto run = std::async(std::launch::async, [&] { module_.Run(); });
        // Run clears a stale Exit, so it only ends once the value is set again.
        while (Log().find("Threads started!") == std::string::npos) std::this_thread::sleep_for(5ms);
        // Longer than the watcher's 200 ms interval, so it has polled again by then and found the
        // cleared value.
        EXPECT_EQ(run.wait_for(300ms), std::future_status::timeout);
        SetProductDword("Exit", 1);
        ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(threads_.Calls(), hardExit != 0 ? "start;" : "start;stop;") << "HardExit " << hardExit;
        const std::string log = Log();
        EXPECT_NE(log.find("Set Status to <Running> (No Service)"), std::string::npos);
        EXPECT_NE(log.find("Message Loop stopped...."), std::string::npos);
        // Compares two conditions: the line must be there with HardExit and must be missing
        // without it.
        EXPECT_EQ(log.find("Skipping Stop Threads...") != std::string::npos, hardExit != 0);
        {
            std::lock_guard guard(logLock_);
            // The next round waits for "Threads started!" and would otherwise find the line of
            // this one and go on too early.
            log_.clear();
        }
    }
}

TEST_F(ServiceModuleTest, StopAndShutdownControlsEndRun) {
    module_.SetService(false);
    for (DWORD control : {SERVICE_CONTROL_STOP, SERVICE_CONTROL_SHUTDOWN}) {
        threads_.calls.clear();
        auto run = std::async(std::launch::async, [&] { module_.Run(); });
        while (threads_.Calls().empty()) std::this_thread::sleep_for(5ms);
        // The thread recorder already shows a start, so Run is past the point where it clears the
        // quit flag and this request counts.
        EXPECT_EQ(module_.HandlerEx(control, 0, nullptr), 0u);
        ASSERT_EQ(run.wait_for(30s), std::future_status::ready) << control;
        EXPECT_EQ(threads_.Calls(), "start;stop;");
        // Run reports nothing on its way down; STOPPED comes from ServiceMain, which is not
        // involved here. Without a status handle the state is only recorded.
        EXPECT_EQ(module_.Status().dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
    }
}

// Each row gives the HandleSuspend value, the event, the expected thread calls, whether the hub
// reset runs, and a line the log must contain. The reset runs only on a resume with a value above
// 1.
TEST_F(ServiceModuleTest, PowerEventsFollowHandleSuspend) {
    testing_support::FakeClock clock;
    SetProductDword("HandleSuspend", 0);
    CRegistry(HKEY_LOCAL_MACHINE).WriteString(CServiceModule::kProductKey, "InstallDir", "C:\\Program Files\\Kavira");
    struct Case {
        DWORD handleSuspend;
        DWORD eventType;
        const char* calls;
        bool devcon;
        const char* line;
    } cases[] = {
        {0, PBT_APMSUSPEND, "", false, "PE: Suspend oder Standby - Not handled"},
        {0, PBT_APMRESUMESUSPEND, "", false, "PE: Resume - Not handeled"},
        {1, PBT_APMSTANDBY, "stop;", false, "PE: Suspend oder Standby - All threads stoppend"},
        {1, PBT_APMRESUMESTANDBY, "start;", false, "PE: Resume - All threads started"},
        {2, PBT_APMSUSPEND, "stop;", false, "PE: APM Suspend"},
        {2, PBT_APMRESUMECRITICAL, "start;", true, "PE: ResetUsbHubs executed"},
        {2, 10, "", false, "HandlerEx - PowerEvent: <10> HandleEvent: 2"},
    };
    for (const auto& c : cases) {
        SetProductDword("HandleSuspend", c.handleSuspend);
        threads_.calls.clear();
        executed_.clear();
        EXPECT_EQ(module_.HandlerEx(SERVICE_CONTROL_POWEREVENT, c.eventType, nullptr), 0u);
        EXPECT_EQ(threads_.Calls(), c.calls) << c.line;
        EXPECT_NE(Log().find(c.line), std::string::npos) << c.line;
        if (c.devcon) {
            // The folder with its blank stays one piece of the program path.
            const std::vector<std::string> expected = {"C:\\Program Files\\Kavira\\devcon.exe",
                                                       "C:\\Program Files\\Kavira\\devcon.exe", "restart",
                                                       "USB\\ROOT_HUB*"};
            EXPECT_EQ(executed_, expected);
        } else {
            EXPECT_TRUE(executed_.empty()) << c.line;
        }
    }
    // devcon that did not start: logged, the threads start all the same.
    execResult_ = 2;
    threads_.calls.clear();
    module_.HandlerEx(SERVICE_CONTROL_POWEREVENT, PBT_APMRESUMESUSPEND, nullptr);
    EXPECT_NE(Log().find("PE: # Error ResetUsbHubs (ret=2)"), std::string::npos);
    EXPECT_EQ(threads_.Calls(), "start;");
}

// The same unknown control takes two ways: to stdout when the module is no service, and to the
// event log when it is.
TEST_F(ServiceModuleTest, UnknownControlsGoToTheEventLog) {
    module_.SetService(false);
    testing::internal::CaptureStdout();
    EXPECT_EQ(module_.HandlerEx(200, 0, nullptr), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Fehlerhafte Dienstanforderung\n");
    EXPECT_NE(Log().find("HandlerEx: Exit"), std::string::npos);

    // As a service: an information entry of the source "cardsvc" in the machine's event log.
    std::filesystem::create_directories(root() / "log");
    module_.SetService(true);
    EXPECT_EQ(module_.HandlerEx(201, 0, nullptr), 0u);
    std::ifstream eventLog(root() / "log" / "eventlog.log");
    std::string line;
    ASSERT_TRUE(std::getline(eventLog, line));
    // Only the end of the line is compared, so whatever stands before the entry type is left open.
    EXPECT_TRUE(line.ends_with(" Information 0 0x00000000 cardsvc: Fehlerhafte Dienstanforderung")) << line;
}

}  // namespace
