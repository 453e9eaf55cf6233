// CTpxFixedUsbPortDlg ("/FU"): the port numbers the USB reader driver hands out, as it keeps them
// under its service's "Parameters" key: the DWORD "Permanent" (non-zero: a reader keeps the number
// it was first given) and one DWORD per reader device it has seen (the name identifies the device,
// the value is its number). The dialog shows those values, switches "Permanent" and deletes the
// assignments; the driver does the rest when readers arrive. Changes are for privileged users.
#pragma once

#include <string>
#include <vector>

#include "common/system/registry.h"
#include "platform/ui/dialog.h"

inline constexpr int IDD_FIXED_USB_PORT = 218;
inline constexpr int IDC_FU_LIST = 1097;
inline constexpr int IDC_FU_PERMANENT = 1084;
inline constexpr int IDC_FU_DELETE = 1083;
inline constexpr int IDC_FU_REFRESH = 1208;

// The driver's parameters in HKEY_LOCAL_MACHINE: the values of the key, names and port texts side by
// side ("%d" of a DWORD, "-1" for a value of another type). Subkeys are not looked into.
class CRegSer : public CRegistry {
public:
    static constexpr const char* kParametersKey = "SYSTEM\\CurrentControlSet\\Services\\rdrwire\\Parameters";

    CRegSer() : CRegistry(HKEY_LOCAL_MACHINE) {}
    // Reads the key's values anew; FALSE when the key cannot be read (the lists are then empty).
    BOOL Load();
    // "Permanent"; 0 when missing.
    DWORD GetPermanent();

    std::vector<std::string> m_names;
    std::vector<std::string> m_ports;

protected:
    BOOL OnValue(const char* keyPath, const char* valueName, const CRegistryValue& value, int depth) override;
};

class CTpxFixedUsbPortDlg : public CDialog {
public:
    CTpxFixedUsbPortDlg();

    // Fills the list and the check box from the registry.
    void Refresh();

protected:
    BOOL OnInitDialog() override;
    BOOL OnCommand(int id) override;
    void OnTimer(UINT_PTR id) override;

private:
    // Whether the user may change the assignments; tells an ordinary user why not.
    bool MayChange();
    void DeleteAssignments();

    CRegSer m_registry;
};
