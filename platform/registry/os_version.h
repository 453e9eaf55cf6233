// The Windows version this machine reports (GetVersionEx), taken from the root's registry where
// Windows keeps it: HKLM "SOFTWARE\Microsoft\Windows NT\CurrentVersion", values
// CurrentMajorVersionNumber, CurrentMinorVersionNumber (DWORD), CurrentBuildNumber and CSDVersion
// (strings). Missing values give the newest version the system knows: Windows 10, build 19045.
#pragma once

#include "platform/base/win_types.h"

struct OSVERSIONINFOEXA {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    char szCSDVersion[128];
    WORD wServicePackMajor;
    WORD wServicePackMinor;
    WORD wSuiteMask;
    BYTE wProductType;
    BYTE wReserved;
};

inline constexpr DWORD VER_PLATFORM_WIN32s = 0;
inline constexpr DWORD VER_PLATFORM_WIN32_WINDOWS = 1;
inline constexpr DWORD VER_PLATFORM_WIN32_NT = 2;
inline constexpr BYTE VER_NT_WORKSTATION = 1;

// Fills the record; FALSE with ERROR_INVALID_PARAMETER when its size field is not the record's.
BOOL GetVersionExA(OSVERSIONINFOEXA* info);
