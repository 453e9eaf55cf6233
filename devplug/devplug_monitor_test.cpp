// The debug monitor's share of the library's lines: everything, the presence probe inside plugging
// included, under the tag "devplug"; the caller's callback gets the same fragments apart from the
// probe's. A process of its own, since the monitor is looked for once per process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "devplug/device_access.h"
#include "devplug/device_plug.h"
#include "platform/base/error.h"
#include "testing/temp_root.h"

namespace {

namespace fs = std::filesystem;

// No bus at all: every probe misses and the interface list is empty.
class NoBus : public devplug::CDeviceAccess {
public:
    DWORD ListInterfaces(const std::string&, std::vector<std::string>& paths) override {
        paths.clear();
        return ERROR_SUCCESS;
    }
    HANDLE Open(const std::string&) override {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    BOOL Control(HANDLE, DWORD, void*, DWORD, DWORD*) override { return FALSE; }
    void Close(HANDLE) override {}
};

std::string g_callback;
void Collect(int, const char* text) { g_callback += text; }

TEST(DevplugMonitorTest, MonitorGetsEveryLineTheCallbackOnlyTheCallersOwn) {
    testing_support::ScopedRoot root;
    ::setenv("QELMONEX_FILE", "C:\\monitor.txt", 1);
    fs::create_directories(root.path() / "c" / "Windows" / "System32");
    fs::copy_file(KAVIRA_QELMONEX, root.path() / "c" / "Windows" / "System32" / "libqelmonex.so");
    NoBus bus;
    devplug::SetDeviceAccess(&bus);
    EXPECT_EQ(devplug::PlugDevice(84, Collect), 0);
    devplug::SetDeviceAccess(nullptr);
    ::unsetenv("QELMONEX_FILE");

    std::ifstream file(root.path() / "c" / "monitor.txt", std::ios::binary);
    std::stringstream monitor;
    monitor << file.rdbuf();
    EXPECT_NE(monitor.str().find("devplug|Verbinde Geraet am Port <84> mit dem Bus\ndevplug|\\n\n"),
              std::string::npos)
        << monitor.str();
    EXPECT_NE(monitor.str().find("devplug|Das Geraet an Port <84> ist NICHT verbunden\n"), std::string::npos);
    EXPECT_NE(monitor.str().find("devplug|# FEHLER Die Geraeteschnittstelle ist nicht registriert!\n"),
              std::string::npos);
    EXPECT_EQ(g_callback.find("Das Geraet an Port"), std::string::npos);
    EXPECT_NE(g_callback.find("# FEHLER ID  : 411\n"), std::string::npos) << g_callback;
}

}  // namespace
