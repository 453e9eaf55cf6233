// The PC/SC service program as the machine runs it: installed from the system folder with
// "/Service", started and stopped by the host's service control manager, ended by Exit = 1.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "common/system/registry.h"
#include "platform/base/error.h"
#include "platform/client/service_control.h"
#include "platform/registry/registry.h"
#include "testing/child_process.h"
#include "testing/temp_root.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kProductKey = "Software\\VARNOX\\Kavira Base Components";

class CardsvcServiceTest : public testing_support::TempRootTest {
protected:
    void SetUp() override {
        const fs::path system32 = root() / "c" / "Windows" / "System32";
        fs::create_directories(system32);
        fs::copy_file(testing_support::ChildProcess::OwnFolder() / "cardsvc", system32 / "cardsvc");
        program_ = (system32 / "cardsvc").string();
    }
    DWORD State() {
        SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
        SC_HANDLE service = manager != nullptr ? OpenServiceA(manager, "cardsvc", SERVICE_QUERY_STATUS) : nullptr;
        SERVICE_STATUS status{};
        const bool ok = service != nullptr && QueryServiceStatus(service, &status);
        if (service != nullptr) CloseServiceHandle(service);
        if (manager != nullptr) CloseServiceHandle(manager);
        return ok ? status.dwCurrentState : 0;
    }
    bool WaitForState(DWORD state) {
        for (int i = 0; i < 1200; ++i) {
            if (State() == state) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    BOOL Control(DWORD control) {
        SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
        SC_HANDLE service = OpenServiceA(manager, "cardsvc", SERVICE_ALL_ACCESS);
        BOOL ok = FALSE;
        SERVICE_STATUS status{};
        if (service != nullptr) ok = control == 0 ? StartServiceA(service, 0, nullptr) : ControlService(service, control, &status);
        CloseServiceHandle(service);
        CloseServiceHandle(manager);
        return ok;
    }
    std::string program_;
};

TEST_F(CardsvcServiceTest, InstallsItselfAndRunsUnderTheServiceControlManager) {
    testing_support::ChildProcess install(program_, {"/Service"});
    ASSERT_EQ(install.Wait(60000), 0u);
    ASSERT_EQ(State(), static_cast<DWORD>(SERVICE_STOPPED));

    ASSERT_TRUE(Control(0)) << GetLastError();
    ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
    std::string sid;
    for (int i = 0; i < 200 && !CRegistry(HKEY_LOCAL_MACHINE).ReadString(kProductKey, "SID", sid); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(sid.size(), 32u);
    EXPECT_EQ(sid.find_first_not_of("0123456789ABCDEF"), std::string::npos) << sid;

    ASSERT_TRUE(Control(SERVICE_CONTROL_STOP)) << GetLastError();
    ASSERT_TRUE(WaitForState(SERVICE_STOPPED));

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

    testing_support::ChildProcess unregister(program_, {"-UnregServer"});
    ASSERT_EQ(unregister.Wait(60000), 0u);
    EXPECT_EQ(State(), 0u);
}

}  // namespace
