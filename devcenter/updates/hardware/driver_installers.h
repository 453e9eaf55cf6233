// The small installers the device manager starts for drivers: the USB reader driver's package
// (through the driver package installer "dpinst" of the installation folder), the system's device
// manager console, and the pair of virtual COM ports of the outside com0com package (its "setupc").
// Each program gets an argument vector; none goes through a shell.
#pragma once

#include <string>
#include <vector>

#include "platform/base/win_types.h"

// The USB reader driver's service is installed (its ImagePath can be read).
BOOL IsUsbDriverInstalled();
// Starts the driver package installer on "<InstallDir>\drivers\usb"; does not wait. On the old
// systems (2000, XP, 2003) as the user, otherwise elevated ("runas"). TRUE when it started.
BOOL InstallUsbDriverPackage();
// Starts the device manager console "devmgmt.msc" elevated; no result.
void OpenDeviceManager();

// "<InstallDir>\drivers\com0com\x64\" on a 64-bit system, else "...\i32\".
std::string GetVirtualComPortFolder();
// "com0com_install.log" in the edition's log folder.
std::string GetVirtualComPortLogPath();
// Installs the pair COM<n> / "cardsvc", or removes the pairs; both wait for the setup program. TRUE.
BOOL InstallVirtualComPort(int comPort);
BOOL UninstallVirtualComPort();
// Runs setupc of the folder with the words after the program's name, in that folder, and waits for it
// (bounded: kVirtualComPortSetupLimitMs); the exit code is not evaluated. TRUE.
BOOL RunVirtualComPortSetup(const std::vector<std::string>& words);

inline constexpr DWORD kVirtualComPortPollMs = 500;
inline constexpr DWORD kVirtualComPortSetupLimitMs = 5 * 60 * 1000;
