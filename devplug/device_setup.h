// The installer's driver functions: the device search by hardware identifier (exact and
// case-sensitive, optionally removing the devices found, or only the one with a UI number), the
// driver update of the devices with an identifier (a root device made first when none is present),
// and the pre-installation of an INF file. Each logs its lines and returns 1 or 0; none throws.
#pragma once

#include <cstdint>
#include <string>

#include "devplug/debug_output_util.h"

namespace devplug {

// Search only: 1 when a device lists the identifier (last error 0), else 0 (last error
// ERROR_NO_MORE_ITEMS when the list was simply exhausted). Remove: 1 when a device was removed.
int FindPnpDevices(const std::string& hardwareId, bool remove, std::int32_t serialNumber);
// A root device with the identifier and the INF's class, its driver installed from the INF; the
// device is removed again when the driver update fails.
int InstallRootDevice(const std::string& hardwareId, const std::string& infPath);

int UpdateDriver(const char* infPath, const char* hardwareId, DevplugLogCallback callback);
int SetupOEMInf(const char* infPath);
int RemoveDevice(const char* hardwareId, std::int32_t serialNumber, DevplugLogCallback callback);

}  // namespace devplug
