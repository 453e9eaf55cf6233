// CPortDlg: the port assignment dialog (8010) behind ConfigurePorts: four drop-down lists that
// assign an installed reader (or none) to each of the user ports 1 to 4, a button for the
// automatic assignment, and OK as the only way out. The assignment is the port-slot object's;
// only a privileged user may change it (others see it, with a notice, and change nothing).
#pragma once

#include <array>

#include "common/cardaccess/reader_port_mgr.h"
#include "platform/ui/combo_box.h"
#include "platform/ui/dialog.h"

class CPortDlg : public CDialog {
public:
    static constexpr int IDD = 8010;
    static constexpr int IDC_PORT1 = 8017;  // to 8020 for port 4
    static constexpr int IDC_DEFAULTS = 1001;
    // The notice for users who may not change the assignment (this system's own).
    static constexpr int IDC_NO_RIGHTS = 8031;

    explicit CPortDlg(CWnd* parent = nullptr);

    // Whether the assignment was stored: OK by a privileged user with every write done.
    bool Stored() const { return m_stored; }

protected:
    BOOL OnInitDialog() override;
    BOOL OnCommand(int id) override;
    void OnOK() override;
    // Cancel, Escape and the close box do nothing: the dialog ends only through OK.
    void OnCancel() override {}

private:
    void SetTexts();
    void FillBoxes();
    void FillBox(int port);
    void OnDefaults();

    CReaderPortMgr m_ports;
    std::array<CComboBox*, 4> m_boxes{};
    bool m_privileged = false;
    bool m_stored = false;
};
