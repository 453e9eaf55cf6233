/*
 * Writes the registry entries that tie the ".vrnx" extension to a class and give that class its
 * icon and its commands. The extension key names the class key, and the verbs below the class hold
 * the command lines.
 */
#include "devcenter/shell/trf_file_type.h"

#include <string>

#include "common/system/edition_data_mgr.h"
#include "platform/base/error.h"
#include "platform/registry/registry.h"

namespace {

void WriteDefault(const char* key, const std::string& text) {
    HKEY handle = nullptr;
    if (RegCreateKeyExA(HKEY_CLASSES_ROOT, key, 0, nullptr, 0, KEY_WRITE, nullptr, &handle, nullptr) != ERROR_SUCCESS)
        return;
    // A null value name addresses the key's default value. The size includes the terminating zero,
    // as REG_SZ requires.
    RegSetValueExA(handle, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>(text.size() + 1));
    RegCloseKey(handle);
}

// An existing but empty key counts as free, so registration still goes ahead then.
bool TypeKeyHoldsSomething() {
    HKEY handle = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, ".vrnx", 0, KEY_READ, &handle) != ERROR_SUCCESS) return false;
    DWORD keys = 0, values = 0;
    const bool any = RegQueryInfoKeyA(handle, nullptr, nullptr, nullptr, &keys, nullptr, nullptr, &values, nullptr,
                                      nullptr, nullptr, nullptr) == ERROR_SUCCESS &&
                     keys + values > 0;
    RegCloseKey(handle);
    return any;
}

}  // namespace

void RegisterTransferFileType(BOOL force) {
    if (!force && TypeKeyHoldsSomething()) return;
    // Quoted because the install path may contain blanks; "%1" is quoted below for the same
    // reason.
    const std::string program = "\"" + CEditionDataMgr::GetInstallPath("devcenter.exe") + "\"";
    WriteDefault(".vrnx", "VRNX_FILE");
    WriteDefault("VRNX_FILE", "VARNOX Transferdatei");
    WriteDefault("VRNX_FILE\\DefaultIcon", program + ",17");
    const std::string install = program + " /TRF \"%1\"";
    WriteDefault("VRNX_FILE\\shell\\open\\command", install);
    WriteDefault("VRNX_FILE\\shell\\Installieren\\command", install);
    WriteDefault("VRNX_FILE\\shell\\Info\\command", program + " /TRFPROP \"%1\"");
}
