// The port page of the device manager: which installed reader answers on CT port numbers 1 to 4.
// The assignment is the machine's reader configuration, so only a user who may write the machine's
// settings changes it; everyone else sees it read-only with the reason.
#pragma once

#include <array>

#include "common/cardaccess/reader_port_mgr.h"
#include "devcenter/pages/dib_static.h"
#include "platform/ui/property_sheet.h"

inline constexpr int IDD_PP_PORT = 141;
inline constexpr int IDC_PORT_APPLY_BUTTON = 1040;
inline constexpr int IDC_PORT_BOX_1 = 1064;  // ports 1 to 4: 1064 to 1067
inline constexpr int IDC_PORT_LAB_2 = 1070;
inline constexpr int IDC_PORT_DEFAULTS_BUTTON = 1080;
inline constexpr int IDC_PORT_LOGO = 1085;
inline constexpr int IDC_PORT_DEFAULTS = 1160;
inline constexpr int IDC_PORT_APPLY = 1161;
inline constexpr int IDC_PORT_LAB_1 = 1183;
inline constexpr int IDC_PORT_LAB_PORT_1 = 1185;  // ports 1 to 4: 1185 to 1188

// The links' messages to their page.
inline constexpr UINT WM_PORT_DEFAULTS = WM_USER;
inline constexpr UINT WM_PORT_APPLY = WM_USER + 1;

class CPropPagePort : public CPropertyPage {
public:
    CPropPagePort();

    static constexpr int kPorts = 4;
    // The item of a box that assigns no reader.
    static constexpr DWORD kNoAssignment = 51;

    bool IsChanged() const { return m_bChanged; }
    // Leaving with changes asks whether to apply them.
    BOOL OnKillActive() override;

protected:
    BOOL OnInitDialog() override;
    BOOL OnSetActive() override;
    BOOL OnCommand(int id) override;
    void OnSelChange(int id) override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    void FillBoxes();
    void Apply();
    void Defaults();
    bool MayWrite() const;

    CReaderPortMgr m_ports;
    bool m_bChanged = false;
    CDIBStatic m_logo;
};
