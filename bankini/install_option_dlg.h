// CInstallOptionDlg: which readers to register, which one active, and whether with 32-bit
// entries. What the user chose is kept in the members after OK.
#pragma once

#include <array>

#include "platform/ui/dialog.h"

class CInstallOptionDlg : public CDialog {
public:
    explicit CInstallOptionDlg(CWnd* parent = nullptr);

    // Keyboard, parallel port, USB, serial.
    std::array<BOOL, 4> m_models{};
    std::array<BOOL, 4> m_actives{};
    // 0: 16-bit CT-API only, 1: 16- and 32-bit.
    int m_nCtApi = 1;

    BOOL OnCommand(int id) override;

protected:
    BOOL OnInitDialog() override;
    void OnOK() override;

private:
    void OnModelClicked();
    void OnActiveClicked(int id);
};
