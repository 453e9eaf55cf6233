// Tests of device I/O against the root's system host: a fresh root, the test drivers registered as
// services, and the teardown check: a test fails when it leaves an IRP uncompleted, a link or an
// interface behind, a system thread running, pool allocated, a device or file object, or when a
// driver fault was seen.
#pragma once

#include <string>

#include "platform/client/devices/kernel_control.h"
#include "testing/temp_root.h"

namespace testing_support {

// Registers a driver service (HKLM\SYSTEM\CurrentControlSet\Services\<service>, its image
// "System32\drivers\<image>.sys").
void RegisterDriverService(const std::string& service, const std::string& image);
// Names the service of a device (HKLM\SYSTEM\CurrentControlSet\Enum\<hardware id>).
void RegisterDeviceService(const std::string& hardwareId, const std::string& service);

// What the kernel still holds, as one line; empty when nothing.
std::string KernelLeftovers(const platform::client::KernelCounts& counts);
// Waits (bounded) until the kernel holds nothing; the leftovers when it never gets there.
std::string WaitForCleanKernel();
// Waits (bounded) until no file object and no request is left (drivers and their devices may stay);
// the counts then.
platform::client::KernelCounts WaitForNoFiles();

class KernelTest : public TempRootTest {
protected:
    void SetUp() override;
    // Unloads the echo driver and runs the teardown check.
    void TearDown() override;
};

}  // namespace testing_support
