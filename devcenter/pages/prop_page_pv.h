// The personal-settings page of the device manager: the key sound of the PIN entry, support for the
// blind, the first connected reader's display contrast and backlight, how far the desktop dims while
// a PIN is entered, and a link that shows the PIN prompt as a test. Every setting is the PC/SC
// service's: the page only sends its control requests, each when the user makes the change. They
// concern the reader at the user's seat: only the console user and administrators may change them,
// and for anyone else the page shows them disabled, with a line that says why.
#pragma once

#include <string>

#include "devcenter/pages/dib_static.h"
#include "platform/ui/property_sheet.h"

inline constexpr int IDD_PP_PV = 229;
inline constexpr int IDC_PV_LOGO = 1085;
inline constexpr int IDC_PV_BLIND = 1084;
inline constexpr int IDC_PV_CONTRAST = 1165;
inline constexpr int IDC_PV_DIM_DESKTOP = 1166;
inline constexpr int IDC_PV_DSP_MIN = 1167;
inline constexpr int IDC_PV_DSP_MAX = 1168;
inline constexpr int IDC_PV_KEY_SOUND = 1169;
inline constexpr int IDC_PV_DIM_MIN = 1170;
inline constexpr int IDC_PV_DIM_MAX = 1171;
inline constexpr int IDC_PV_BACKLIGHT = 1172;
inline constexpr int IDC_PV_BL_OFF = 1173;
inline constexpr int IDC_PV_BL_MAX = 1174;
inline constexpr int IDC_PV_TEST = 1237;
inline constexpr int IDC_PV_GROUP_SOUND = 1238;
inline constexpr int IDC_PV_GROUP_DISPLAY = 1239;
inline constexpr int IDC_PV_GROUP_DIM = 1240;
inline constexpr int IDC_PV_GROUP_BACKLIGHT = 1241;
// Why the page's settings are disabled, for a user who may not change them.
inline constexpr int IDC_PV_NO_RIGHTS = 1243;

// The test link's message to its page.
inline constexpr UINT WM_PV_TEST = WM_USER + 10;

// The desktop-dimming values of the slider's ten positions, and back: a value is shown at the
// position of its first equal entry, one not in the table at the last position.
int DimDesktopValueOfPosition(int position);
int DimDesktopPositionOfValue(long value);

class CPropPagePV : public CPropertyPage {
public:
    CPropPagePV();

    static constexpr UINT_PTR kPnpTimer = 1;
    static constexpr UINT kPnpTimerMs = 500;
    // The module whose reader keeps the key sound to itself.
    static constexpr unsigned long kKeySoundModule = 0x2000003;

    // The hardware id the display requests name; empty when the first reader has no display.
    const std::string& GetHardwareId() const { return m_hardwareId; }

protected:
    BOOL OnInitDialog() override;
    BOOL OnSetActive() override;
    BOOL OnKillActive() override;
    BOOL OnCommand(int id) override;
    void OnSelChange(int id) override;
    void OnHScroll(UINT code, UINT position, CWnd* control) override;
    void OnTimer(UINT_PTR id) override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    void Refresh();
    // Runs one request; a refused request or an exception of the suite shows `errorText`, and the
    // page shows again what the service keeps.
    template <typename Request>
    void Send(Request request, const std::string& errorText);
    void TestPinPrompt();

    std::string m_hardwareId;
    std::string m_lastPnpId;
    CDIBStatic m_logo;
};
