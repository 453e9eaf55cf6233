// Control of the root's I/O manager for tools and tests: loading host plug-ins (the reader
// simulator) and legacy drivers, PnP and power actions that only the system itself would start on
// Windows, and the kernel's counts for the teardown check. Privileged callers only (the root's
// administrators); results are Win32 errors. Not the device I/O of programs (device_io.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/win_types.h"

namespace platform::client {

// Loads the host plug-in of that Windows library name ("kvsimusb.dll" -> libkvsimusb.so from the
// host's folder, the install folder or System32) into the host, once; later calls succeed at once.
DWORD LoadHostPlugin(const std::string& name);

// Loads the driver of the service key HKLM\SYSTEM\CurrentControlSet\Services\<service> (its
// DriverEntry runs once) / unloads it again (its Unload runs; its devices must be gone).
DWORD LoadKernelDriver(const std::string& service);
DWORD UnloadKernelDriver(const std::string& service);

// PnP requests the PnP manager sends to the stack of a device instance ("USB\VID_4E2B&PID_0300\1"),
// as the system would for a configuration change. Remove waits for the last handle to close.
enum class PnpAction : std::uint32_t {
    Start = 1,
    QueryStop = 2,
    Stop = 3,
    CancelStop = 4,
    QueryRemove = 5,
    CancelRemove = 6,
    Remove = 7,
    InvalidateState = 8,  // IoInvalidateDeviceState: QUERY_PNP_DEVICE_STATE
    // Setup's: the device taken off the machine (a root device for good; STATUS_PENDING while
    // handles are open), and the device's stack built again with the driver its Enum key names now.
    Uninstall = 9,
    Reinstall = 10,
};
// The NTSTATUS of the request in `status` (STATUS_PENDING: a remove waits for handles to close);
// the call's own result is a Win32 error (ERROR_FILE_NOT_FOUND: no such device).
DWORD SendPnpAction(const std::string& instance, PnpAction action, std::int32_t* status = nullptr);

// Looks again at the root-enumerated devices of the registry (the instance keys <name>\<nnnn> under
// HKLM\SYSTEM\CurrentControlSet\Enum\Root, with HardwareID): a device is made and started for each
// new instance, as the host does when it starts. `made` receives how many.
DWORD EnumerateRootDevices(std::uint32_t* made = nullptr);

// Every device on the USB stack's root hub leaves (surprise removal, removal once its handles are
// closed) and comes back on its port; `restarted` receives how many.
DWORD RestartUsbHubs(std::uint32_t* restarted = nullptr);

// The n-th pool allocation (and the m-th mapping of a request buffer) in the host fails; 0: none.
DWORD FailKernelAllocation(std::uint32_t n, std::uint32_t m = 0);

// System sleep (S3) and wake (S0): power IRPs to every device stack, query then set.
DWORD SetSystemPowerState(std::uint32_t systemState);

// What the kernel holds now; a test that ends with anything above zero (apart from loaded drivers
// of the root) left it behind.
struct KernelCounts {
    std::uint32_t irps = 0;        // requests not completed and freed
    std::uint32_t links = 0;       // symbolic links
    std::uint32_t interfaces = 0;  // registered device interfaces
    std::uint32_t threads = 0;     // system threads running
    std::uint32_t poolBlocks = 0;  // pool allocations not freed
    std::uint32_t devices = 0;     // device objects
    std::uint32_t files = 0;       // file objects
    std::uint32_t faults = 0;      // driver faults seen (an IRP completed twice, a cancel routine left set)
    std::string detail;            // what is left, named (tags, links, threads)
};
DWORD QueryKernelCounts(KernelCounts& counts);

// The enabled device interfaces of a class ("{4F63F81B-30EB-4A95-B166-AE4FD11A67EE}"), as the
// user-mode paths ("\\?\USB#VID_...#{...}") that CreateFileA opens.
DWORD ListDeviceInterfaces(const std::string& classGuid, std::vector<std::string>& paths);

// The library file the I/O manager loaded for a running driver, named by its driver file
// ("drivers\\rdrwire.sys"): in Windows form when it lies inside the root, else as the Linux path.
// ERROR_FILE_NOT_FOUND when no such driver runs. Any user may ask.
DWORD QueryDriverFile(const std::string& driverName, std::string& file);

}  // namespace platform::client
