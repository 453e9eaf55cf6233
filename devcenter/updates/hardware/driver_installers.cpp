/*
 * Starts outside installers from paths built on the edition's installation folder. The USB package
 * and the device manager are started and left to run, while both COM port operations go through
 * one setup routine that polls until the program ends or a time limit passes. The USB start
 * reports whether the program started; the COM port functions return TRUE whatever happens.
 */
#include "devcenter/updates/hardware/driver_installers.h"

#include <chrono>
#include <thread>

#include "common/system/edition_data_mgr.h"
#include "common/system/os_type_info.h"
#include "common/system/registry.h"
#include "platform/base/root.h"
#include "platform/client/objects/synch.h"
#include "platform/client/processes/elevated_start.h"
#include "platform/client/processes/process.h"

namespace {

std::string InstallDir() { return CEditionDataMgr::GetEditionData().m_strInstallDir; }

}  // namespace

BOOL IsUsbDriverInstalled() {
    CRegistry machine(HKEY_LOCAL_MACHINE);
    std::string imagePath;
    // Only the success of the read counts; the path text itself is dropped.
    return machine.ReadString("SYSTEM\\CurrentControlSet\\services\\rdrwire", "ImagePath", imagePath);
}

BOOL InstallUsbDriverPackage() {
    const std::string folder = InstallDir() + "\\drivers\\usb";
    const COsTypeInfo os(TRUE);
    const DWORD code = os.GetCode();
    if (code == OS_WIN2000 || code == OS_WINXP || code == OS_WIN2003) {
        const std::string program = InstallDir() + "\\dpinst.exe";
        DWORD pid = 0;
        HANDLE process = platform::SpawnProcess(program, {program, "/f", "/lm", "/PATH", folder}, &pid);
        if (process == nullptr) return FALSE;
        // Closing the handle only gives up this side's reference; the installer keeps running.
        CloseHandle(process);
        return TRUE;
    }
    const std::string program = InstallDir() + (COsTypeInfo::IsWow64() ? "\\dpinstx64.exe" : "\\dpinst.exe");
    // The elevated start takes its arguments as one line, so the folder is quoted to stay one word
    // when the path has spaces. The vector above needs no quotes.
    return platform::StartElevated(program, "/PATH \"" + folder + "\"");
}

void OpenDeviceManager() { platform::StartElevated("devmgmt.msc", ""); }

std::string GetVirtualComPortFolder() {
    return InstallDir() + "\\drivers\\com0com\\" + (COsTypeInfo::IsWow64() ? "x64" : "i32") + "\\";
}

std::string GetVirtualComPortLogPath() {
    return CEditionDataMgr::GetEditionData().m_strLogDir + "\\com0com_install.log";
}

BOOL InstallVirtualComPort(int comPort) {
    return RunVirtualComPortSetup({"--output", GetVirtualComPortLogPath(), "install",
                                   "PortName=COM" + std::to_string(comPort), "PortName=cardsvc"});
}

BOOL UninstallVirtualComPort() { return RunVirtualComPortSetup({"--output", GetVirtualComPortLogPath(), "uninstall"}); }

BOOL RunVirtualComPortSetup(const std::vector<std::string>& words) {
    const std::string folder = GetVirtualComPortFolder();
    const std::string program = folder + "setupc.exe";
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), words.begin(), words.end());
    platform::SpawnOptions options;
    // When the folder cannot be mapped, the option keeps its default and the program is still
    // started.
    if (const auto host = platform::MapWindowsPath(folder)) options.workingFolder = host->string();
    DWORD pid = 0;
    HANDLE process = platform::SpawnProcess(program, argv, &pid, options);
    // A program that did not start ends the wait at once.
    if (process == nullptr) return TRUE;
    DWORD exitCode = STILL_ACTIVE;
    // At most 300000 / 500 = 600 rounds. A wait returns early once the process ends, and the next
    // round then sees its exit code and leaves. At the limit the program is not ended, only no
    // longer waited for.
    for (DWORD waited = 0; waited < kVirtualComPortSetupLimitMs; waited += kVirtualComPortPollMs) {
        if (!GetExitCodeProcess(process, &exitCode) || exitCode != STILL_ACTIVE) break;
        WaitForSingleObject(process, kVirtualComPortPollMs);
    }
    CloseHandle(process);
    return TRUE;
}
