// The service control manager of the system host, driven through the service manager of the
// common runtime, with the tiny test service as the services' image.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "common/system/service_manager.h"
#include "platform/base/error.h"
#include "platform/client/host/syshost_admin.h"
#include "platform/client/host/syshost_connection.h"
#include "platform/client/host/syshost_launcher.h"
#include "platform/client/processes/service_control.h"
#include "testing/child_process.h"
#include "testing/recording_service_manager.h"
#include "testing/system_users.h"
#include "testing/temp_root.h"

namespace {

namespace fs = std::filesystem;

using RecordingManager = testing_support::RecordingServiceManager;

class ServiceControlTest : public testing_support::TempRootTest {
protected:
    void SetUp() override {
        // The test service, installed as a Windows program of the root.
        const fs::path folder = root() / "c" / "Program Files" / "VARNOX" / "Test";
        fs::create_directories(folder);
        // A copy, not a link: no path of the root may lead out of it.
        fs::copy_file(testing_support::ChildProcess::OwnFolder() / "test_service", folder / "test_service");
        manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(manager_, nullptr);
    }
    void TearDown() override { CloseServiceHandle(manager_); }

    void Register(const char* name, const char* display, const std::string& options,
                  const std::string& dependencies = std::string(1, '\0'),
                  DWORD start = SERVICE_DEMAND_START) {
        const std::string image = "\"C:\\Program Files\\VARNOX\\Test\\test_service.exe\" " + options;
        SC_HANDLE service = CreateServiceA(
            manager_, name, display, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, start,
            SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr, dependencies.c_str(), nullptr, "secret");
        ASSERT_NE(service, nullptr) << name << ": " << GetLastError();
        CloseServiceHandle(service);
    }
    DWORD State(const char* name) {
        RecordingManager query;
        SERVICE_STATUS status{};
        if (!query.QueryStatus(nullptr, name, status)) return 0;
        return status.dwCurrentState;
    }
    // Polls until the service is in `state`; false after a minute.
    bool WaitForState(const char* name, DWORD state) {
        for (int i = 0; i < 1200; ++i) {
            if (State(name) == state) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // A test service that takes 200 ms to stop, started: its process and the host's.
    void StartOrphan(std::uint32_t& service, std::uint32_t& host) {
        Register("KvOrphan", "Orphan", "--stop-delay 200");
        RecordingManager manager;
        ASSERT_TRUE(manager.Start(nullptr, "KvOrphan", FALSE));
        service =
            testing_support::ProcessOfProgram(root() / "c" / "Program Files" / "VARNOX" / "Test" / "test_service");
        ASSERT_NE(service, 0u);
        host = platform::client::HostProcessId();
        ASSERT_NE(host, 0u);
    }

    SC_HANDLE manager_ = nullptr;
};

// The host is the machine's service control manager: when it is killed, its running services are
// told to stop and end, instead of running on without anyone to control them.
TEST_F(ServiceControlTest, ARunningServiceEndsWhenItsHostIsGone) {
    std::uint32_t service = 0, host = 0;
    ASSERT_NO_FATAL_FAILURE(StartOrphan(service, host));
    ASSERT_EQ(::kill(static_cast<pid_t>(host), SIGKILL), 0);
    EXPECT_TRUE(testing_support::ProcessEndsWithin(service, std::chrono::seconds(60)))
        << "the service outlived its host";
}

// A root removed while its host, a service and a client run stays removed: the host ends with it,
// the service ends with its host, and the client's calls fail; none of them makes the root again
// (and with it a host and a fresh registry) as the registry did when it was asked for a key.
TEST_F(ServiceControlTest, ARemovedRootStaysGoneWhileItsServiceAndAClientEnd) {
    std::uint32_t service = 0, host = 0;
    ASSERT_NO_FATAL_FAILURE(StartOrphan(service, host));
    testing_support::ChildProcess client("syshost_test_helper", {"use-root", "4"});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    platform::client::DisconnectHost();
    std::error_code error;
    for (int i = 0; i < 20 && fs::exists(root()); ++i) fs::remove_all(root(), error);
    ASSERT_FALSE(fs::exists(root())) << error.message();
    EXPECT_TRUE(testing_support::ProcessEndsWithin(host, std::chrono::seconds(60))) << "the host ends with its root";
    EXPECT_TRUE(testing_support::ProcessEndsWithin(service, std::chrono::seconds(60))) << "the service ends with its host";
    EXPECT_EQ(client.Wait(60000), 0u);
    EXPECT_FALSE(fs::exists(root())) << "nothing made the root again";
}

// A host started by hand runs for long, and so do its services: neither keeps the folder it was
// started from busy (an administrator's, here a folder of the test's own that it then removes). They
// work from "/", as daemons do.
TEST_F(ServiceControlTest, TheHostAndItsServicesWorkFromTheFileSystemsRoot) {
    platform::client::DisconnectHost();
    ASSERT_TRUE(syshost::StopHost(root()));
    std::string pattern = (fs::temp_directory_path() / "kavira-cwd-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path folder = pattern;
    const fs::path before = fs::current_path();
    fs::current_path(folder);
    std::uint32_t service = 0, host = 0;
    StartOrphan(service, host);
    fs::current_path(before);
    std::error_code error;
    fs::remove_all(folder, error);
    ASSERT_FALSE(HasFatalFailure());
    for (const auto& [what, pid] : {std::pair{"the host", host}, std::pair{"the service", service}})
        EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", error), fs::path("/")) << what;
    RecordingManager manager;
    EXPECT_TRUE(manager.Stop(nullptr, "KvOrphan", FALSE));
}

TEST_F(ServiceControlTest, StartStopAndTheirTexts) {
    Register("KvTest", "Kavira Test Service", "--start-delay 200 --stop-delay 200");
    RecordingManager manager;
    ASSERT_TRUE(manager.Start(nullptr, "KvTest", FALSE));
    EXPECT_EQ(manager.Take().find("Starting up service KvTest on host local ..."), 0u);
    EXPECT_EQ(State("KvTest"), SERVICE_RUNNING);

    SERVICE_STATUS status{};
    SC_HANDLE service = OpenServiceA(manager_, "kvtest", SERVICE_ALL_ACCESS);
    ASSERT_NE(service, nullptr);
    EXPECT_FALSE(StartServiceA(service, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);
    EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_INTERROGATE, &status));
    EXPECT_EQ(status.dwControlsAccepted & SERVICE_ACCEPT_STOP, SERVICE_ACCEPT_STOP);
    CloseServiceHandle(service);

    ASSERT_TRUE(manager.Stop(nullptr, "KvTest", FALSE));
    EXPECT_EQ(manager.Take(), "Stopping service KvTest on host local ...\nKvTest stopped on host local.\n");
    EXPECT_EQ(State("KvTest"), SERVICE_STOPPED);

    EXPECT_TRUE(manager.Stop(nullptr, "KvTest", FALSE));
    EXPECT_EQ(manager.Take(),
              "Stopping service KvTest on host local ...\nKvTest failed to stop on host local\n"
              "KvTest is not running on host local ...\n");

    // By display name; and a restart.
    ASSERT_TRUE(manager.OpenManager(nullptr));
    ASSERT_TRUE(manager.OpenService("Kavira Test Service"));
    EXPECT_EQ(manager.GetServiceName(), "KvTest");
    EXPECT_TRUE(manager.Restart(nullptr, "KvTest"));
    EXPECT_EQ(State("KvTest"), SERVICE_RUNNING);
    EXPECT_TRUE(manager.Stop(nullptr, "KvTest", FALSE));
}

TEST_F(ServiceControlTest, DependenciesStartFirstAndStopLast) {
    Register("KvBase", "Base", "");
    Register("KvMiddle", "Middle", "", std::string("KvBase\0\0", 8));
    Register("KvTop", "Top", "", std::string("kvmiddle\0\0", 10));

    RecordingManager manager;
    ASSERT_TRUE(manager.Start(nullptr, "KvTop", FALSE)) << manager.text;
    EXPECT_EQ(State("KvBase"), SERVICE_RUNNING);
    EXPECT_EQ(State("KvMiddle"), SERVICE_RUNNING);
    manager.Take();

    // Without dependents the stop is refused and the dependents are listed, innermost last.
    EXPECT_FALSE(manager.Stop(nullptr, "KvBase", FALSE));
    EXPECT_EQ(manager.Take(),
              "Stopping service KvBase on host local ...\nKvBase failed to stop on host local\n"
              "StopService failed - A stop control has been sent to a service that other running services "
              "are dependent on.\n"
              "\nUse /STOP option to stop all dependent services.\n"
              "      1. (Started/Manual) KvTop (\"Top\")\n"
              "      2. (Started/Manual) KvMiddle (\"Middle\")\n");
    EXPECT_EQ(State("KvBase"), SERVICE_RUNNING);

    ASSERT_TRUE(manager.Stop(nullptr, "KvBase", TRUE)) << manager.text;
    for (const char* name : {"KvBase", "KvMiddle", "KvTop"}) EXPECT_EQ(State(name), SERVICE_STOPPED) << name;

    ASSERT_TRUE(manager.Start(nullptr, "KvBase", TRUE)) << manager.text;
    for (const char* name : {"KvBase", "KvMiddle", "KvTop"}) EXPECT_EQ(State(name), SERVICE_RUNNING) << name;
    EXPECT_NE(manager.text.find("         KvTop started on host local.\n"), std::string::npos)
        << manager.text;
    ASSERT_TRUE(manager.Stop(nullptr, "KvBase", TRUE));
}

TEST_F(ServiceControlTest, DependencyListsAndAccount) {
    Register("KvA", "A", "", std::string("Dep1\0\0", 6));
    CServiceManager manager;
    std::vector<std::string> list;
    ASSERT_TRUE(manager.AddDependency(nullptr, "KvA", "Dep1"));  // exact duplicate: unchanged
    ASSERT_TRUE(manager.AddDependency(nullptr, "KvA", "DEP1"));  // differs in case: appended
    ASSERT_TRUE(manager.GetDependencies(nullptr, "KvA", list));
    EXPECT_EQ(list, (std::vector<std::string>{"Dep1", "DEP1"}));
    ASSERT_TRUE(manager.RemoveDependency(nullptr, "KvA", "dep1"));  // removes both
    ASSERT_TRUE(manager.GetDependencies(nullptr, "KvA", list));
    EXPECT_TRUE(list.empty());
    EXPECT_FALSE(manager.RemoveDependency(nullptr, "KvA", "x"));  // empty list

    ASSERT_TRUE(manager.ChangeAccount(nullptr, "KvA", ".\\kavira", "password"));
    auto config = manager.QueryConfig(nullptr, "KvA");
    ASSERT_TRUE(config);
    EXPECT_STREQ(config->Get()->lpServiceStartName, ".\\kavira");
    EXPECT_EQ(config->Get()->dwStartType, SERVICE_DEMAND_START);
}

TEST_F(ServiceControlTest, TheDescriptionOutlivesOtherChangesUntilAnEmptyOneRemovesIt) {
    Register("KvD", "D", "");
    SC_HANDLE service = OpenServiceA(manager_, "KvD", SERVICE_ALL_ACCESS);
    ASSERT_NE(service, nullptr);
    auto described = [&]() -> std::string {
        alignas(8) BYTE room[256];
        DWORD needed = 0;
        EXPECT_FALSE(QueryServiceConfig2A(service, SERVICE_CONFIG_DESCRIPTION, room, 4, &needed));
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
        if (!QueryServiceConfig2A(service, SERVICE_CONFIG_DESCRIPTION, room, needed, &needed)) return "failed";
        const char* text = reinterpret_cast<SERVICE_DESCRIPTIONA*>(room)->lpDescription;
        return text == nullptr ? "none" : text;
    };
    EXPECT_EQ(described(), "none");
    char text[] = "Serves the test", empty[] = "";
    SERVICE_DESCRIPTIONA info{text};
    ASSERT_TRUE(ChangeServiceConfig2A(service, SERVICE_CONFIG_DESCRIPTION, &info));
    ASSERT_TRUE(ChangeServiceConfigA(service, SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(described(), "Serves the test");
    info.lpDescription = nullptr;  // leaves it
    ASSERT_TRUE(ChangeServiceConfig2A(service, SERVICE_CONFIG_DESCRIPTION, &info));
    EXPECT_EQ(described(), "Serves the test");
    info.lpDescription = empty;
    ASSERT_TRUE(ChangeServiceConfig2A(service, SERVICE_CONFIG_DESCRIPTION, &info));
    EXPECT_EQ(described(), "none");
    EXPECT_FALSE(ChangeServiceConfig2A(service, 2, &info));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_LEVEL);
    CloseServiceHandle(service);
}

// The host starts a service's image only from a file and folders of the root's owner (or root) that
// nobody else may write, in a root of the owner's alone and in a shared one: a folder or the image of
// another local user on its way, or one others may write, and the start fails with
// ERROR_ACCESS_DENIED, nothing of it runs, and the host's log names what it refused.
TEST_F(ServiceControlTest, AnImageAnotherUserCouldHavePutThereIsNotStarted) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a second local user";
    testing_support::SystemUsers users(1);
    ASSERT_TRUE(users.Ok());
    Register("KvGuarded", "Guarded", "");
    const fs::path image = root() / "c" / "Program Files" / "VARNOX" / "Test" / "test_service";
    const std::string other = "it belongs to uid " + std::to_string(users.Uid(0));
    struct Case {
        fs::path path;
        bool chown;  // given to the other user, else opened to all for writing
        std::string why;
    } cases[] = {
        {root() / "c", true, other},
        {root() / "c" / "Program Files" / "VARNOX", true, other},
        {image.parent_path(), true, other},
        {image, true, other},
        {image.parent_path(), false, "other users may write it"},
        {image, false, "other users may write it"},
    };
    auto hostLog = [&] {
        std::ifstream log(syshost::LogPath(root()));
        return std::string(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>());
    };
    for (mode_t rootMode : {0755, 01777}) {
        ASSERT_EQ(::chmod(root().c_str(), rootMode), 0);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.path.string() + (rootMode == 0755 ? " in a 0755 root" : " in a 1777 root"));
            struct stat before {};
            ASSERT_EQ(::stat(c.path.c_str(), &before), 0);
            ASSERT_EQ(c.chown ? ::chown(c.path.c_str(), users.Uid(0), users.Gid(0))
                              : ::chmod(c.path.c_str(), (before.st_mode & 07777) | 0777),
                      0);
            SC_HANDLE service = OpenServiceA(manager_, "KvGuarded", SERVICE_ALL_ACCESS);
            ASSERT_NE(service, nullptr);
            EXPECT_FALSE(StartServiceA(service, 0, nullptr));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
            EXPECT_EQ(State("KvGuarded"), static_cast<DWORD>(SERVICE_STOPPED));
            EXPECT_EQ(testing_support::ProcessOfProgram(image), 0u);
            EXPECT_NE(hostLog().find("service KvGuarded: not started: refused " + c.path.string() + ": " + c.why),
                      std::string::npos)
                << hostLog();
            ASSERT_EQ(::chown(c.path.c_str(), 0, 0), 0);
            ASSERT_EQ(::chmod(c.path.c_str(), before.st_mode & 07777), 0);
            EXPECT_TRUE(StartServiceA(service, 0, nullptr)) << "the owner's own image starts: " << GetLastError();
            EXPECT_TRUE(WaitForState("KvGuarded", SERVICE_RUNNING));
            const std::uint32_t started = testing_support::ProcessOfProgram(image);
            EXPECT_NE(started, 0u);
            SERVICE_STATUS status{};
            ControlService(service, SERVICE_CONTROL_STOP, &status);
            EXPECT_TRUE(WaitForState("KvGuarded", SERVICE_STOPPED));
            EXPECT_TRUE(started == 0 || testing_support::ProcessEndsWithin(started, std::chrono::seconds(60)));
            CloseServiceHandle(service);
        }
    }
}

TEST_F(ServiceControlTest, FailuresAreTold) {
    Register("KvHang", "Hang", "--hang-start");
    Register("KvFail", "Fail", "--fail-start 1066");
    Register("KvCrash", "Crash", "--crash-on-control");
    Register("KvResume", "Resume", "--resume-after-stop --stop-delay 100");
    Register("KvOff", "Off", "", std::string(1, '\0'), SERVICE_DISABLED);

    // Only the service that never starts meets the short limit; the others have the usual one, as a
    // slow machine may take longer than that to start any process.
    RecordingManager impatient;
    impatient.SetWaitLimit(1500);
    EXPECT_FALSE(impatient.Start(nullptr, "KvHang", FALSE));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_REQUEST_TIMEOUT);
    EXPECT_NE(impatient.Take().find("KvHang failed to start on host local: The service did not respond"),
              std::string::npos);

    RecordingManager manager;
    EXPECT_FALSE(manager.Start(nullptr, "KvFail", FALSE));
    EXPECT_NE(manager.Take().find("KvFail failed to start on host local: "), std::string::npos);
    EXPECT_EQ(GetLastError(), 1066u);

    // A running service whose process ends without a word.
    ASSERT_TRUE(manager.Start(nullptr, "KvCrash", FALSE));
    SC_HANDLE crash = OpenServiceA(manager_, "KvCrash", SERVICE_ALL_ACCESS);
    ASSERT_NE(crash, nullptr);
    SERVICE_STATUS ended{};
    ControlService(crash, 200, &ended);
    CloseServiceHandle(crash);
    ASSERT_TRUE(WaitForState("KvCrash", SERVICE_STOPPED));
    SERVICE_STATUS status{};
    manager.QueryStatus(nullptr, "KvCrash", status);
    EXPECT_EQ(status.dwWin32ExitCode, ERROR_PROCESS_ABORTED);

    // A service that goes back to running instead of stopping: a failure with its own error, also
    // when an earlier call left "not active" behind.
    ASSERT_TRUE(manager.Start(nullptr, "KvResume", FALSE));
    manager.Take();
    SetLastError(ERROR_SERVICE_NOT_ACTIVE);
    EXPECT_FALSE(manager.Stop(nullptr, "KvResume", FALSE));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    const std::string refused = manager.Take();
    EXPECT_NE(refused.find("KvResume failed to stop on host local\nStopService failed - "), std::string::npos)
        << refused;
    EXPECT_EQ(refused.find("is not running"), std::string::npos) << refused;
    EXPECT_EQ(State("KvResume"), SERVICE_RUNNING);

    EXPECT_FALSE(manager.Start(nullptr, "KvOff", FALSE));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DISABLED);
    EXPECT_NE(manager.Take().find("\nKvOff failed to start on host local: "), std::string::npos);
    EXPECT_FALSE(manager.Start(nullptr, "KvMissing", FALSE));
    EXPECT_NE(manager.Take().find("OpenService failed - The specified service does not exist"),
              std::string::npos);

    // A remote machine is not reachable.
    RecordingManager remote;
    EXPECT_FALSE(remote.OpenManager("FARAWAY"));
    EXPECT_EQ(remote.Take().find("OpenSCManager failed - "), 0u);
}

// kvsc from the shell: start with --wait starts the root's host like every client (none ran), query
// without a name lists the root's services with their states, and the usage asked for is no error.
TEST_F(ServiceControlTest, KvscStartsTheHostListsTheServicesAndAnswersHelp) {
    Register("KvShell", "Shell", "");
    CloseServiceHandle(manager_);
    manager_ = nullptr;
    platform::client::DisconnectHost();
    ASSERT_TRUE(syshost::StopHost(root()));
    auto kvsc = [](const std::string& arguments, std::string& output) {
        const std::string command =
            "\"" + (testing_support::ChildProcess::OwnFolder() / "kvsc").string() + "\" " + arguments + " 2>&1";
        output.clear();
        FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr) return -1;
        std::array<char, 512> buffer{};
        while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) output += buffer.data();
        const int status = ::pclose(pipe);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    std::string output;
    EXPECT_EQ(kvsc("start KvShell --wait 60", output), 0) << output;
    EXPECT_NE(output.find("RUNNING"), std::string::npos) << output;
    EXPECT_EQ(kvsc("query", output), 0) << output;
    EXPECT_NE(output.find("SERVICE_NAME: KvShell\n        TYPE               : 10\n        STATE              : 4  RUNNING"),
              std::string::npos)
        << output;
    EXPECT_EQ(kvsc("--help", output), 0) << output;
    EXPECT_EQ(output.rfind("usage: kvsc", 0), 0u) << output;
    EXPECT_EQ(kvsc("", output), 2) << output;
    EXPECT_EQ(kvsc("stop KvShell --wait 60", output), 0) << output;
}

}  // namespace
