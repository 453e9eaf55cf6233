// The Windows version the system runs on, as one code per version family (OsTypeCode) with its
// name for reports, and static facts about the session, the process and the machine. It answers
// questions; it changes nothing.
#pragma once

#include <string>

#include "platform/base/handle.h"
#include "platform/base/win_types.h"

// A bit per version family, so that callers can test sets of them.
enum OsTypeCode : DWORD {
    OS_WIN95 = 1,
    OS_WIN98 = 2,
    OS_WINNT4 = 4,
    OS_WIN2000 = 8,
    OS_WINXP = 16,
    OS_WIN2003 = 32,
    OS_WINVISTA = 64,
    OS_WIN7 = 128,
    OS_WIN8 = 256,
    OS_WIN81 = 512,
    OS_WIN10 = 1024,
    OS_UNKNOWN = 1025,
};

// Session kinds of GetSessionType.
enum SessionType : int {
    SESSION_OTHER = -1,
    SESSION_CONSOLE = 0,
    SESSION_RDP = 1,
    SESSION_ICA = 2,
    SESSION_VMWARE = 3,
    SESSION_VIRTUAL_PC = 4,
};

class COsTypeInfo {
public:
    // Reads the version at once; with the flag, the DWORD values WinVersion1 and WinVersion2
    // under HKLM "Software\VARNOX" (both present) replace major and minor version, and with them
    // WinPlatform 1 makes the machine one of the Windows 95/98 family.
    explicit COsTypeInfo(BOOL allowOverride = TRUE);
    virtual ~COsTypeInfo() = default;

    DWORD GetCode() const { return code_; }
    DWORD GetMajorVersion() const { return major_; }
    DWORD GetMinorVersion() const { return minor_; }
    DWORD GetBuildNumber() const { return build_; }
    DWORD GetPlatformId() const { return platformId_; }
    // The first decimal number in the service-pack text; 0 without one.
    int GetServicePackNumber() const;
    // The service-pack text without "Service Pack" ("Service Pack 3" gives " 3").
    std::string GetServicePackText() const;

    // The classification of a version record.
    static DWORD Classify(DWORD platformId, DWORD major, DWORD minor);

    static DWORD GetOsType(BOOL allowOverride = TRUE);
    // The name of the code ("Windows 10"); empty for an unknown version.
    static std::string GetOsName(BOOL allowOverride = TRUE);
    static std::string GetOsNameOf(DWORD code);

    static std::string GetSessionName();
    static std::string GetClientName();
    static int GetSessionType();
    static BOOL IsRemoteSession();
    static BOOL IsProcessElevated();
    // Vista and 7 ask for elevation of a process that is not elevated; later versions do not.
    static BOOL NeedsElevation();
    // Never true here: the system's processes are native to the machine.
    static BOOL IsWow64();
    static BOOL HasSystemBattery();
    static std::string GetCpuVendor();
    static BOOL IsVMware();
    static BOOL IsVirtualPC();
    // "DOMAIN\user" of the process (none: the own process) with the flag, else the user; empty when
    // the process cannot be read.
    static std::string GetProcessUserName(HANDLE process, BOOL withDomain);

private:
    DWORD code_ = OS_UNKNOWN;
    DWORD major_ = 0;
    DWORD minor_ = 0;
    DWORD build_ = 0;
    DWORD platformId_ = 0;
    std::string servicePack_;
};
