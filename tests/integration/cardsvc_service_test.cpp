// The PC/SC service program as the machine runs it: installed from the system folder with
// "/Service", started and stopped by the host's service control manager, ended by Exit = 1, killed
// and started again; another local user neither controls it nor blocks it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "cardsvc/com/com_interfaces.h"
#include "common/system/registry.h"
#include "platform/base/error.h"
#include "platform/client/devices/kernel_control.h"
#include "platform/client/host/syshost_connection.h"
#include "platform/client/host/syshost_launcher.h"
#include "platform/com/bstr.h"
#include "platform/client/processes/process.h"
#include "platform/client/processes/service_control.h"
#include "platform/client/objects/synch.h"
#include "platform/registry/registry.h"
#include "testing/child_process.h"
#include "testing/eventually.h"
#include "testing/installed_card_service.h"
#include "testing/one_entry_attributes.h"
#include "testing/system_users.h"
#include "testing/temp_root.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kProductKey = "Software\\VARNOX\\Kavira Base Components";
constexpr const char* kCalaisReaders = "SOFTWARE\\Microsoft\\Cryptography\\Calais\\Readers\\";
constexpr const char* kStartedEvent = "Global\\XX_PCSC_SERVICE_STARTED";

bool StartedEventSet() {
    HANDLE event = OpenEventA(SYNCHRONIZE, FALSE, kStartedEvent);
    if (event == nullptr) return false;
    const bool set = WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
    CloseHandle(event);
    return set;
}

bool KeyExists(const std::string& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

class CardsvcServiceTest : public testing_support::TempRootTest {
protected:
    void SetUp() override {
        const fs::path system32 = root() / "c" / "Windows" / "System32";
        fs::create_directories(system32);
        fs::copy_file(testing_support::ChildProcess::OwnFolder() / "cardsvc", system32 / "cardsvc");
        program_ = (system32 / "cardsvc").string();
    }
    DWORD State() { return testing_support::CardServiceState(); }
    testing::AssertionResult WaitForState(DWORD state) {
        for (int i = 0; i < 1200; ++i) {
            if (State() == state) return testing::AssertionSuccess();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return testing::AssertionFailure() << "state " << State() << " after 60 s, not " << state << "\n"
                                           << WhereTheServiceIs();
    }
    // What tells where a start or a stop hangs: the host manager's lines on the service, the
    // service's log (when it writes one), and the threads of every process of its program.
    std::string WhereTheServiceIs() {
        std::string text = "host log:\n";
        std::ifstream host(root() / "log" / "syshost.log");
        for (std::string line; std::getline(host, line);)
            if (line.find("cardsvc") != std::string::npos) text += "  " + line + "\n";
        text += "service log:\n" + ServiceLog() + "\n";
        std::error_code error;
        for (const auto& entry : fs::directory_iterator("/proc", error)) {
            const std::string pid = entry.path().filename().string();
            if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
            std::error_code ignored;
            if (fs::read_symlink(entry.path() / "exe", ignored) != fs::path(program_)) continue;
            text += "process " + pid + ":\n";
            // Bounded: the stacks of a process that hangs, never a hang of the test.
            const std::string command = "timeout 30 gdb -batch -nx -p " + pid + " -ex 'thread apply all bt' 2>&1";
            if (FILE* pipe = popen(command.c_str(), "r")) {
                char buffer[4096];
                while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
                pclose(pipe);
            }
        }
        return text;
    }
    BOOL Control(DWORD control) { return testing_support::ControlCardService(control); }
    void InstallWithLog() {
        testing_support::ChildProcess install(program_, {"/Service"});
        ASSERT_EQ(install.Wait(60000), 0u);
        DWORD protocol = 3;
        CRegistry(HKEY_LOCAL_MACHINE).WriteDword(kProductKey, "Protocol", &protocol);
        CRegistry(HKEY_LOCAL_MACHINE).WriteString(kProductKey, "ProtocolDir", "C:\\logs");
        fs::create_directories(root() / "c" / "logs");
    }
    std::string ServiceLog() {
        std::ifstream log(root() / "c" / "logs" / "PC-SC Service.log");
        return std::string(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>());
    }
    bool LogSays(const std::string& text) {
        return testing_support::Eventually([&] { return ServiceLog().find(text) != std::string::npos; });
    }
    // The process of the running program, found by its file.
    pid_t ServicePid() { return static_cast<pid_t>(testing_support::ProcessOfProgram(program_)); }
    std::string program_;
};

TEST_F(CardsvcServiceTest, InstallsItselfAndRunsUnderTheServiceControlManager) {
    testing_support::ChildProcess install(program_, {"/Service"});
    ASSERT_EQ(install.Wait(60000), 0u);
    ASSERT_EQ(State(), static_cast<DWORD>(SERVICE_STOPPED));

    // Stale entries of the maker's readers are gone once the threads start; the Lumen's stays.
    for (const char* name : {"VARNOX Kavira pinpad/vinta USB 52", "VARNOX Kavira RFID Lumen 0"}) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, (std::string(kCalaisReaders) + name).c_str(), 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    EXPECT_FALSE(StartedEventSet());

    ASSERT_TRUE(Control(0)) << GetLastError();
    ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
    EXPECT_TRUE(testing_support::Eventually([] { return StartedEventSet(); })) << "all threads started";
    EXPECT_FALSE(KeyExists(std::string(kCalaisReaders) + "VARNOX Kavira pinpad/vinta USB 52"));
    EXPECT_TRUE(KeyExists(std::string(kCalaisReaders) + "VARNOX Kavira RFID Lumen 0"));
    {
        // Its classes are served: an object is made in the service and answers there.
        RegisterServiceInterfaces();
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        ICtApiObj* object = nullptr;
        ASSERT_EQ(CoCreateInstance(CLSID_CtApiObj, nullptr, CLSCTX_LOCAL_SERVER, IID_ICtApiObj,
                                   reinterpret_cast<void**>(&object)),
                  S_OK);
        EXPECT_EQ(object->Close(1), HRESULT_FROM_WIN32(1200)) << "not bound";
        BSTR tag = platform::com::BstrFromLatin1("PT");
        BSTR text = platform::com::BstrFromLatin1("<PARAMETER/>");
        EXPECT_EQ(object->Info(tag, &text), 0);
        EXPECT_EQ(platform::com::Latin1FromBstr(text), "OK");
        SysFreeString(tag);
        SysFreeString(text);
        object->Release();
        CoUninitialize();
    }
    std::string sid;
    for (int i = 0; i < 200 && !CRegistry(HKEY_LOCAL_MACHINE).ReadString(kProductKey, "SID", sid); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(sid.size(), 32u);
    EXPECT_EQ(sid.find_first_not_of("0123456789ABCDEF"), std::string::npos) << sid;

    ASSERT_TRUE(Control(SERVICE_CONTROL_STOP)) << GetLastError();
    ASSERT_TRUE(WaitForState(SERVICE_STOPPED));
    EXPECT_FALSE(StartedEventSet());

    // Exit = 1 ends a running service as well; the SID stays as it was made.
    ASSERT_TRUE(Control(0)) << GetLastError();
    ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
    DWORD exit = 0;
    for (int i = 0; i < 200; ++i) {
        // Run writes Exit = 0 on its way up; wait for that before asking it to end.
        if (CRegistry(HKEY_LOCAL_MACHINE).ReadDword(kProductKey, "Exit", exit) && exit == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    exit = 1;
    ASSERT_TRUE(CRegistry(HKEY_LOCAL_MACHINE).WriteDword(kProductKey, "Exit", &exit));
    ASSERT_TRUE(WaitForState(SERVICE_STOPPED));
    std::string sidAfter;
    CRegistry(HKEY_LOCAL_MACHINE).ReadString(kProductKey, "SID", sidAfter);
    EXPECT_EQ(sidAfter, sid);

    // The shutdown control ends it as a stop does.
    ASSERT_TRUE(Control(0)) << GetLastError();
    ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
    ASSERT_TRUE(Control(SERVICE_CONTROL_SHUTDOWN)) << GetLastError();
    ASSERT_TRUE(WaitForState(SERVICE_STOPPED));
    EXPECT_FALSE(StartedEventSet());

    testing_support::ChildProcess unregister(program_, {"-UnregServer"});
    ASSERT_EQ(unregister.Wait(60000), 0u);
    EXPECT_EQ(State(), 0u);
}

// The hosts of a root running now: the processes of the host program whose command line names it.
std::vector<pid_t> HostsOf(const fs::path& root) {
    std::vector<pid_t> hosts;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "cmdline");
        std::vector<std::string> words;
        for (std::string word; std::getline(in, word, '\0');) words.push_back(word);
        if (words.empty() || fs::path(words[0]).filename() != "syshost") continue;
        for (std::size_t i = 1; i + 1 < words.size(); ++i)
            if (words[i] == "--root" && words[i + 1] == root.string()) hosts.push_back(std::stoi(pid));
    }
    return hosts;
}

// A root whose host is stopped and which is removed at once, while the PC/SC service and another
// user's client use it, stays removed: the service ends with its host, and neither it nor anything it
// started starts a new host there (which made the root's log and registry again, so that the removal
// failed, and idled on as root). Twenty rounds, each on a root of its own.
TEST_F(CardsvcServiceTest, ARootRemovedAsItsHostStopsStaysRemovedAndNoHostStartsThere) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a test user";
    testing_support::SystemUsers users(1);
    ASSERT_TRUE(users.Ok());
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        testing_support::ScopedRoot scoped;
        const fs::path removed = scoped.path();
        ASSERT_EQ(::chmod(removed.c_str(), 0755), 0);
        const fs::path system32 = removed / "c" / "Windows" / "System32";
        fs::create_directories(system32);
        fs::copy_file(testing_support::ChildProcess::OwnFolder() / "cardsvc", system32 / "cardsvc");
        testing_support::ChildProcess install((system32 / "cardsvc").string(), {"/Service"});
        ASSERT_EQ(install.Wait(60000), 0u);
        ASSERT_TRUE(Control(0)) << GetLastError();
        ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
        const std::uint32_t service = testing_support::ProcessOfProgram(system32 / "cardsvc");
        ASSERT_NE(service, 0u);
        testing_support::ChildProcess client("syshost_test_helper",
                                             {"--as-uid", std::to_string(users.Uid(0)), "use-root", "2"});
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        platform::client::DisconnectHost();
        ASSERT_TRUE(syshost::StopHost(removed));
        std::error_code error;
        fs::remove_all(removed, error);
        EXPECT_FALSE(error) << "the root could not be removed: " << error.message();
        EXPECT_TRUE(testing_support::ProcessEndsWithin(service, std::chrono::seconds(30))) << "the service outlived its host";
        // A host that something of the stopped one's started would be there within this second.
        for (int look = 0; look < 20; ++look) {
            EXPECT_EQ(HostsOf(removed), std::vector<pid_t>{}) << "a host runs for the removed root";
            EXPECT_FALSE(fs::exists(removed)) << "the root was made again";
            if (HasFailure()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_NE(client.Wait(30000), STILL_ACTIVE);
        if (HasFailure()) break;
    }
}

TEST_F(CardsvcServiceTest, TheHostsSmartCardResourceManagerIsTheRunningBuiltInSCardSvr) {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    ASSERT_NE(manager, nullptr);
    SC_HANDLE scard = OpenServiceA(manager, "ScardSvr", SERVICE_QUERY_STATUS | SERVICE_STOP);
    ASSERT_NE(scard, nullptr);
    SERVICE_STATUS status{};
    ASSERT_TRUE(QueryServiceStatus(scard, &status));
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_FALSE(ControlService(scard, SERVICE_CONTROL_STOP, &status)) << "it runs as long as the host";
    CloseServiceHandle(scard);
    CloseServiceHandle(manager);
}

// Before Windows 8 the service makes sure the resource manager runs and waits for its started event;
// later versions start it by themselves. The machine's version comes from the override values.
TEST_F(CardsvcServiceTest, BeforeVersion8TheServiceChecksTheResourceManagerAndWaitsForIt) {
    // The started event comes through the smart-card library, installed where the service finds it.
    fs::copy_file(testing_support::ChildProcess::OwnFolder() / "libwinscard.so",
                  root() / "c" / "Windows" / "System32" / "libwinscard.so");
    InstallWithLog();
    struct Case {
        DWORD major, minor;
        std::vector<std::string> lines;
    };
    for (const Case& c : std::vector<Case>{
             {6, 1,
              {"Dienststatus <scardsvr> ermittelt: Started", "Dienst <scardsvr> schon gestartet...",
               "Dienst <scardsvr> meldet <gestarted>"}},
             {10, 0, {"Win 8 or later. Don't start scardsvr..."}}}) {
        fs::remove(root() / "c" / "logs" / "PC-SC Service.log");
        CRegistry(HKEY_LOCAL_MACHINE).WriteDword("Software\\VARNOX", "WinVersion1", &c.major);
        CRegistry(HKEY_LOCAL_MACHINE).WriteDword("Software\\VARNOX", "WinVersion2", &c.minor);
        ASSERT_TRUE(Control(0)) << GetLastError();
        ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
        for (const std::string& line : c.lines) EXPECT_TRUE(LogSays(line)) << c.major << ": " << line;
        const std::string log = ServiceLog();
        EXPECT_EQ(log.find(c.major == 10 ? "Dienststatus" : "Win 8 or later"), std::string::npos) << log;
        ASSERT_TRUE(Control(SERVICE_CONTROL_STOP)) << GetLastError();
        ASSERT_TRUE(WaitForState(SERVICE_STOPPED));
    }
}

// A start right after the service reported itself stopped runs, even while the stopped process is
// still ending (here held for a while, when it is caught before its end, as a busy machine may).
TEST_F(CardsvcServiceTest, AStartRightAfterAStopRunsWhileTheStoppedProcessStillEnds) {
    testing_support::ChildProcess install(program_, {"/Service"});
    ASSERT_EQ(install.Wait(60000), 0u);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(Control(0)) << GetLastError();
        ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
        const pid_t old = ServicePid();
        ASSERT_TRUE(Control(SERVICE_CONTROL_STOP)) << GetLastError();
        // Looked at without a pause, to catch the process between its report and its end.
        ASSERT_TRUE(testing_support::Eventually([&] { return State() == SERVICE_STOPPED; }, std::chrono::seconds(60)));
        const bool held = old > 0 && ::kill(old, SIGSTOP) == 0;
        ASSERT_TRUE(Control(0)) << GetLastError();
        if (held) {
            // Held for a while (or until the new instance gave up), then let end.
            testing_support::Eventually([&] { return State() == SERVICE_STOPPED; }, std::chrono::seconds(2));
            ::kill(old, SIGCONT);
        }
        EXPECT_TRUE(WaitForState(SERVICE_RUNNING)) << (held ? "the stopped process was held" : "");
        ASSERT_TRUE(Control(SERVICE_CONTROL_STOP)) << GetLastError();
        ASSERT_TRUE(WaitForState(SERVICE_STOPPED));
        // The next round begins with no process of the program left.
        EXPECT_TRUE(testing_support::Eventually([&] { return ServicePid() <= 0; }, std::chrono::seconds(30)));
    }
}

TEST_F(CardsvcServiceTest, AKilledServiceIsReportedStoppedAndStartsAgain) {
    InstallWithLog();
    ASSERT_TRUE(Control(0)) << GetLastError();
    ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
    ASSERT_TRUE(testing_support::Eventually([] { return StartedEventSet(); }));
    const pid_t pid = ServicePid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(WaitForState(SERVICE_STOPPED));

    // Its first-instance mutex was left abandoned: no instance, so the next start goes on.
    ASSERT_TRUE(Control(0)) << GetLastError();
    ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
    EXPECT_TRUE(testing_support::Eventually([] { return StartedEventSet(); }));
    EXPECT_NE(ServicePid(), pid);
    ASSERT_TRUE(Control(SERVICE_CONTROL_STOP)) << GetLastError();
    ASSERT_TRUE(WaitForState(SERVICE_STOPPED));
}

TEST_F(CardsvcServiceTest, AnotherUserNeitherControlsTheServiceNorBlocksItByMakingItsNamesFirst) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a helper as another user";
    const std::string other = "65534";
    ::chmod(root().c_str(), 0755);  // the other user must reach the host's socket
    InstallWithLog();

    // The other user makes the first-instance mutex (and holds it) and the started event (set).
    testing_support::OneEntryAttributes everyone(SECURITY_WORLD_SID_AUTHORITY, SYNCHRONIZE | EVENT_MODIFY_STATE);
    HANDLE ready = CreateEventA(everyone.Get(), TRUE, FALSE, "cardsvc_test_ready");
    ASSERT_NE(ready, nullptr);
    testing_support::ChildProcess squatter("cardsvc_test_helper", {"--as-uid", other, "squat", "cardsvc_test_ready"});
    ASSERT_EQ(WaitForSingleObject(ready, 20000), WAIT_OBJECT_0);
    CloseHandle(ready);

    ASSERT_TRUE(Control(0)) << GetLastError();
    ASSERT_TRUE(WaitForState(SERVICE_RUNNING)) << "the squatted names keep it from nothing";
    EXPECT_TRUE(LogSays("\"cardsvc_running\" belongs to another user (uid " + other + ") - ignored")) << ServiceLog();
    EXPECT_TRUE(LogSays("TM: ##WARNING \"XX_PCSC_SERVICE_STARTED\" belongs to another user (uid " + other +
                        ") - not set"))
        << ServiceLog();

    for (const char* what : {"start", "stop", "config"}) {
        testing_support::ChildProcess control("cardsvc_test_helper", {"--as-uid", other, "control", what});
        EXPECT_EQ(control.Wait(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << what;
    }
    EXPECT_EQ(State(), static_cast<DWORD>(SERVICE_RUNNING));
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = OpenServiceA(manager, "cardsvc", SERVICE_QUERY_CONFIG);
    alignas(QUERY_SERVICE_CONFIGA) BYTE buffer[4096];
    DWORD needed = 0;
    ASSERT_TRUE(QueryServiceConfigA(service, reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer), sizeof buffer, &needed));
    EXPECT_EQ(reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer)->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
    CloseServiceHandle(service);
    CloseServiceHandle(manager);

    ASSERT_TRUE(Control(SERVICE_CONTROL_STOP)) << GetLastError();
    ASSERT_TRUE(WaitForState(SERVICE_STOPPED));
    squatter.Kill();
}

// HandleSuspend 0 leaves the threads alone; 1 stops them before the kernel sleeps and starts them
// after it woke; 2 also restarts the USB hubs with devcon from an installation folder with blanks.
TEST_F(CardsvcServiceTest, SleepAndWakeOfTheKernelStopAndStartTheThreadsAsHandleSuspendSays) {
    const fs::path install = root() / "c" / "Program Files" / "VARNOX" / "Kavira Base Components";
    fs::create_directories(install);
    fs::copy_file(testing_support::ChildProcess::OwnFolder() / "devcon", install / "devcon");
    InstallWithLog();
    CRegistry(HKEY_LOCAL_MACHINE).WriteString(kProductKey, "InstallDir", "C:\\Program Files\\VARNOX\\Kavira Base Components");
    constexpr std::uint32_t kSleeping3 = 4, kWorking = 1;
    for (DWORD handleSuspend : {0u, 1u, 2u}) {
        SCOPED_TRACE(handleSuspend);
        CRegistry(HKEY_LOCAL_MACHINE).WriteDword(kProductKey, "HandleSuspend", &handleSuspend);
        ASSERT_TRUE(Control(0)) << GetLastError();
        ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
        ASSERT_TRUE(testing_support::Eventually([] { return StartedEventSet(); }));

        // The sleep waits for the service's handler: its threads are stopped before the kernel sleeps.
        ASSERT_EQ(platform::client::SetSystemPowerState(kSleeping3), 0u);
        EXPECT_NE(ServiceLog().find("HandlerEx - PowerEvent: <4> HandleEvent: " + std::to_string(handleSuspend)),
                  std::string::npos);
        EXPECT_EQ(StartedEventSet(), handleSuspend == 0) << "stopped threads reset the started event";
        ASSERT_EQ(platform::client::SetSystemPowerState(kWorking), 0u);
        EXPECT_TRUE(StartedEventSet()) << "set again before the wake returns";
        const std::string log = ServiceLog();
        if (handleSuspend == 0) {
            EXPECT_NE(log.find("PE: Suspend oder Standby - Not handled"), std::string::npos);
            EXPECT_NE(log.find("PE: Resume - Not handeled"), std::string::npos);
        } else {
            EXPECT_NE(log.find("PE: Suspend oder Standby - All threads stoppend"), std::string::npos);
            EXPECT_NE(log.find("PE: Resume - All threads started"), std::string::npos);
        }
        EXPECT_EQ(log.find("PE: ResetUsbHubs executed") != std::string::npos, handleSuspend == 2) << log;
        EXPECT_EQ(log.find("# Error ResetUsbHubs"), std::string::npos);

        ASSERT_TRUE(Control(SERVICE_CONTROL_STOP)) << GetLastError();
        ASSERT_TRUE(WaitForState(SERVICE_STOPPED));
    }
    // With no service running the kernel sleeps and wakes without waiting for anyone.
    EXPECT_EQ(platform::client::SetSystemPowerState(kSleeping3), 0u);
    EXPECT_EQ(platform::client::SetSystemPowerState(kWorking), 0u);
}

}  // namespace
