/*
 * Writes the services, the device entry and the hardware ids that let the bus enumerator start as
 * a root device.
 */
#include "testing/virtual_bus.h"

#include <gtest/gtest.h>

#include "platform/base/error.h"
#include "platform/registry/registry.h"
#include "testing/kernel_fixture.h"

namespace testing_support {

void RegisterVirtualBus() {
    RegisterDriverService("kvbusenum", "kvbusenum");
    RegisterDriverService("vrnx_dev", "vrnx_dev");
    RegisterDeviceService("VARNOX PC/SC\\PC/SC Device", "vrnx_dev");
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Enum\\Root\\KVBUSENUM\\0000", 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // A REG_MULTI_SZ list ends with an empty string: the written \0 ends the one id, the literal's
    // own terminator ends the list, and sizeof counts both.
    static const char kHardwareId[] = "root\\kvbusenum\0";
    RegSetValueExA(key, "HardwareID", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(kHardwareId), sizeof kHardwareId);
    static const char kService[] = "kvbusenum";
    RegSetValueExA(key, "Service", 0, REG_SZ, reinterpret_cast<const BYTE*>(kService), sizeof kService);
    RegCloseKey(key);
}

}  // namespace testing_support
