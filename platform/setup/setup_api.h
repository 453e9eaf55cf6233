// The setup functions the suite's installer uses, in Windows' shape and answered by the root's PnP
// manager: device information lists of the present devices or of new root devices, their hardware
// identifiers and UI numbers, root devices registered and removed through the class installer
// (kept under Enum\Root, so they come again when the host starts), an INF's class, INF files
// copied into the root's INF folder, and the driver update of every device with a hardware
// identifier. Changing devices, drivers or INF files is for privileged users; others get
// ERROR_ACCESS_DENIED. Not a class installer framework: no co-installers, no driver ranking.
#pragma once

#include <cstdint>

#include "platform/base/win_types.h"

using HDEVINFO = void*;
using HWND_SETUP = void*;  // a parent window: setup shows none
#define INVALID_DEVINFO_HANDLE_VALUE (reinterpret_cast<HDEVINFO>(static_cast<std::intptr_t>(-1)))

struct SETUP_GUID {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
};

struct SP_DEVINFO_DATA {
    DWORD cbSize;
    SETUP_GUID ClassGuid;
    DWORD DevInst;  // the element's index in its list
    ULONG_PTR Reserved;
};

inline constexpr DWORD DIGCF_PRESENT = 0x00000002;
inline constexpr DWORD DIGCF_ALLCLASSES = 0x00000004;
inline constexpr DWORD DICD_GENERATE_ID = 0x00000001;

inline constexpr DWORD SPDRP_HARDWAREID = 0x00000001;
inline constexpr DWORD SPDRP_UI_NUMBER = 0x00000010;

inline constexpr DWORD DIF_REMOVE = 0x00000005;
inline constexpr DWORD DIF_REGISTERDEVICE = 0x00000019;

inline constexpr DWORD SPOST_PATH = 1;
inline constexpr DWORD INSTALLFLAG_FORCE = 0x00000001;
inline constexpr DWORD INSTALLFLAG_NONINTERACTIVE = 0x00000004;

// Setup's own errors.
inline constexpr DWORD ERROR_SECTION_NOT_FOUND = 0xE0000101;
inline constexpr DWORD ERROR_NO_DRIVER_SELECTED = 0xE0000203;
inline constexpr DWORD ERROR_INVALID_DEVINST_NAME = 0xE0000205;
inline constexpr DWORD ERROR_INVALID_CLASS = 0xE0000206;
inline constexpr DWORD ERROR_DEVINFO_NOT_REGISTERED = 0xE0000208;
inline constexpr DWORD ERROR_INVALID_REG_PROPERTY = 0xE0000209;
inline constexpr DWORD ERROR_NO_SUCH_DEVINST = 0xE000020B;
inline constexpr DWORD ERROR_NO_COMPAT_DRIVERS = 0xE0000228;
inline constexpr DWORD ERROR_INVALID_FLAGS = 1004;

// The present devices (DIGCF_PRESENT | DIGCF_ALLCLASSES is what is offered: other flags or a class
// filter give ERROR_INVALID_FLAGS).
HDEVINFO SetupDiGetClassDevsA(const SETUP_GUID* classGuid, const char* enumerator, HWND_SETUP parent, DWORD flags);
HDEVINFO SetupDiCreateDeviceInfoList(const SETUP_GUID* classGuid, HWND_SETUP parent);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO list);
// ERROR_NO_MORE_ITEMS past the last element.
BOOL SetupDiEnumDeviceInfo(HDEVINFO list, DWORD index, SP_DEVINFO_DATA* data);
// SPDRP_HARDWAREID (REG_MULTI_SZ) and SPDRP_UI_NUMBER (REG_DWORD); ERROR_INSUFFICIENT_BUFFER with
// the size in `required`; ERROR_INVALID_DATA for a device without the property.
BOOL SetupDiGetDeviceRegistryPropertyA(HDEVINFO list, SP_DEVINFO_DATA* data, DWORD property, DWORD* type,
                                       BYTE* buffer, DWORD size, DWORD* required);
// The element's instance ("ROOT\SMARTCARDREADER\0000"); empty for a new one not registered yet.
BOOL SetupDiGetDeviceInstanceIdA(HDEVINFO list, SP_DEVINFO_DATA* data, char* buffer, DWORD size, DWORD* required);
// A new element for a root device of that class name (DICD_GENERATE_ID: "ROOT\<CLASS>\nnnn" once
// registered); nothing is made before DIF_REGISTERDEVICE.
BOOL SetupDiCreateDeviceInfoA(HDEVINFO list, const char* deviceName, const SETUP_GUID* classGuid,
                              const char* description, HWND_SETUP parent, DWORD flags, SP_DEVINFO_DATA* data);
// SPDRP_HARDWAREID of a new element (a multi-string).
BOOL SetupDiSetDeviceRegistryPropertyA(HDEVINFO list, SP_DEVINFO_DATA* data, DWORD property, const BYTE* buffer,
                                       DWORD size);
// DIF_REGISTERDEVICE makes the new element's root device; DIF_REMOVE takes the element's device off.
BOOL SetupDiCallClassInstaller(DWORD function, HDEVINFO list, SP_DEVINFO_DATA* data);

// The INF's [Version] class GUID and class name (ERROR_INSUFFICIENT_BUFFER: `required` says how
// long the name is, with its zero).
BOOL SetupDiGetINFClassA(const char* infName, SETUP_GUID* classGuid, char* className, DWORD size, DWORD* required);
// Copies the INF into C:\Windows\INF as "oem<n>.inf" (an identical one already there is reused);
// SPOST_PATH only. The name it has there in `destination` when given.
BOOL SetupCopyOEMInfA(const char* source, const char* mediaLocation, DWORD mediaType, DWORD copyStyle,
                      char* destination, DWORD size, DWORD* required, char** component);
// Copies the files the INF's install section names (CopyFiles) from the INF's folder into their
// destination folders of the root, installs the service the INF names for the hardware identifier
// and rebuilds the stack of every present device that lists it (ERROR_NO_SUCH_DEVINST when none
// does). A source file that is missing fails it with ERROR_FILE_NOT_FOUND before anything is
// written. The service's binary must lie in the driver folder (C:\Windows\System32\drivers).
BOOL UpdateDriverForPlugAndPlayDevicesA(HWND_SETUP parent, const char* hardwareId, const char* fullInfPath,
                                        DWORD flags, BOOL* rebootRequired);
