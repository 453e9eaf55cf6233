// CTfiInstallDlg: the install dialog of a software package opened from the shell ("/TRF"): it shows
// the package's description; Start runs its setup script (the installer checks the package's
// signature first and reports its own errors), Cancel runs nothing.
#pragma once

#include <string>

#include "platform/ui/dialog.h"

inline constexpr int IDD_TFI_INSTALL = 186;
inline constexpr int IDC_TFI_GROUP = 1183;
inline constexpr int IDC_TFI_DESCRIPTION = 1146;

class CTfiInstallDlg : public CDialog {
public:
    explicit CTfiInstallDlg(std::string path);

    // Whether Start ran the script, and its result.
    bool Ran() const { return m_bRan; }
    BOOL Result() const { return m_bResult; }

protected:
    BOOL OnInitDialog() override;
    void OnOK() override;

private:
    std::string m_strPath;
    bool m_bRan = false;
    BOOL m_bResult = FALSE;
};
