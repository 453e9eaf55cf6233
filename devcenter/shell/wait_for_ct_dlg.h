// CWaitForCtDlg: the wait for a reader before the update check (/V1). Every 300 ms it asks the PC/SC
// service whether its readers changed (the PnP id); when they did, a connected reader ends the wait
// with OK, none shows that no reader is there, and no answer shows the error status. The user may
// cancel.
#pragma once

#include <string>

#include "platform/ui/dialog.h"

inline constexpr int IDD_WAIT_FOR_CT = 233;
inline constexpr int IDC_WAIT_STATUS = 1203;
inline constexpr int IDC_WAIT_GROUP = 1259;

class CWaitForCtDlg : public CDialog {
public:
    CWaitForCtDlg();

protected:
    BOOL OnInitDialog() override;
    void OnTimer(UINT_PTR id) override;

private:
    std::string m_lastPnpId = "Start";
};
