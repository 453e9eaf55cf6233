// The library as its callers load it: the ten exports by name, the installer functions failing on
// an empty root, and a probe through the system host of a fresh root.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/base/library.h"
#include "testing/temp_root.h"

namespace {

using Callback = void (*)(int, const char*);
std::string g_text;
void Collect(int, const char* text) { g_text += text; }

class DevplugExportsTest : public testing_support::TempRootTest {};

TEST_F(DevplugExportsTest, TenExportsAndTheInstallerFunctionsOnAnEmptyRoot) {
    platform::Library library("devplug.dll");
    ASSERT_TRUE(library.IsLoaded());
    for (const char* name : {"PnpStartService", "PnpStopService", "ChangeDependService", "IsDevicePlugged",
                             "PlugDevice", "RegisterCert", "RemoveDevice", "SetupOEMInf", "UnPlugDevice",
                             "UpdateDriver"})
        EXPECT_NE(library.Symbol<void (*)()>(name), nullptr) << name;
    // Nothing of the library's inside is exported.
    EXPECT_EQ(library.Symbol<void (*)()>("_ZN7devplug10PlugDeviceEiPFviPKcE"), nullptr);
    // No service, no INF file, no device: each fails, none throws.
    EXPECT_EQ(library.Symbol<int (*)(const char*)>("PnpStartService")("cardsvc"), 0);
    EXPECT_EQ(library.Symbol<int (*)(const char*)>("SetupOEMInf")("C:\\x.inf"), 0);
    EXPECT_EQ(library.Symbol<int (*)(const char*, const char*, Callback)>("UpdateDriver")("C:\\x.inf", "X", Collect),
              0);
}

TEST_F(DevplugExportsTest, ProbeOfAnAbsentDeviceThroughTheHost) {
    platform::Library library("devplug.dll");
    ASSERT_TRUE(library.IsLoaded());
    auto probe = library.Symbol<int (*)(std::int32_t, std::int32_t, Callback)>("IsDevicePlugged");
    ASSERT_NE(probe, nullptr);
    g_text.clear();
    EXPECT_EQ(probe(84, -1, Collect), 0);
    EXPECT_NE(g_text.find("Das Geraet an Port <84> ist NICHT verbunden\n"), std::string::npos) << g_text;
}

}  // namespace
