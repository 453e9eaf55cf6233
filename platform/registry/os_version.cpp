/*
 * Answers the version query from values under the registry's CurrentVersion key, with built-in
 * numbers standing in for what can't be read. GetVersionExA checks the caller's structure,
 * collects the values through the two typed readers, and only then clears and fills the structure,
 * so a refused call leaves it untouched.
 */
#include "platform/registry/os_version.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/base/error.h"
#include "platform/registry/registry.h"

namespace {

constexpr const char* kVersionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// The output is written only on success, so a caller can preload a default and ignore the result.
bool ReadDword(HKEY key, const char* name, DWORD& value) {
    DWORD type = 0;
    DWORD data = 0;
    DWORD size = sizeof data;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) != ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof data)
        return false;
    value = data;
    return true;
}

bool ReadString(HKEY key, const char* name, std::string& value) {
    DWORD type = 0;
    char data[256] = {};
    // The byte held back keeps the zeroed buffer terminated even when the stored string has no
    // terminator.
    DWORD size = sizeof data - 1;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return false;
    // The reported size may count a terminator; strnlen drops it and whatever follows.
    value.assign(data, strnlen(data, size));
    return true;
}

}  // namespace

BOOL GetVersionExA(OSVERSIONINFOEXA* info) {
    if (info == nullptr || info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXA)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD major = 10;
    DWORD minor = 0;
    DWORD build = 19045;
    std::string servicePack;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kVersionKey, 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
        ReadDword(key, "CurrentMajorVersionNumber", major);
        ReadDword(key, "CurrentMinorVersionNumber", minor);
        std::string text;
        if (ReadString(key, "CurrentBuildNumber", text))
            build = static_cast<DWORD>(std::strtoul(text.c_str(), nullptr, 10));
        ReadString(key, "CSDVersion", servicePack);
        RegCloseKey(key);
    }
    // Saved because the memset below clears the caller's size field too.
    const DWORD size = info->dwOSVersionInfoSize;
    std::memset(info, 0, sizeof *info);
    info->dwOSVersionInfoSize = size;
    info->dwMajorVersion = major;
    info->dwMinorVersion = minor;
    info->dwBuildNumber = build;
    info->dwPlatformId = VER_PLATFORM_WIN32_NT;
    // Copying at most one byte less than the zeroed field leaves a terminator, so a longer text is
    // cut short.
    std::strncpy(info->szCSDVersion, servicePack.c_str(), sizeof info->szCSDVersion - 1);
    // The first run of digits is the number: "Service Pack 3" gives 3, and an empty text gives 0.
    const char* digit = std::strpbrk(info->szCSDVersion, "0123456789");
    info->wServicePackMajor = static_cast<WORD>(digit != nullptr ? std::atoi(digit) : 0);
    info->wProductType = VER_NT_WORKSTATION;
    return TRUE;
}
