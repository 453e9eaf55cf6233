/*
 * Shows the PC/SC service's settings for the PIN entry and sends each change back. Refresh reads
 * the user's rights, the first reader and the configuration, then fills and enables the controls;
 * it runs on activation, when the plug-and-play id changes and after a failed request. In the
 * other direction OnSelChange, OnCommand and OnHScroll turn a control's state into a value and
 * pass the request to Send. Both directions share m_hardwareId: Refresh sets it, and the contrast
 * and backlight requests name the reader by it. The test link goes by window message to
 * TestPinPrompt.
 */
#include "devcenter/pages/prop_page_pv.h"

#include <array>

#include "common/cardaccess/control_rights.h"
#include "common/cardaccess/pcsc_reader_mgr.h"
#include "common/data/exception_ext.h"
#include "common/system/edition_data_mgr.h"
#include "common/system/os_type_info.h"
#include "devcenter/pictures/link_cursor.h"
#include "devcenter/shell/lang_text.h"
#include "devcenter/shell/main_window_size.h"
#include "platform/ui/button.h"
#include "platform/ui/combo_box.h"
#include "platform/ui/label.h"
#include "platform/ui/message_box.h"
#include "platform/ui/slider_ctrl.h"

namespace {

// The index is the slider position, so the table must stay as long as the slider's range 0 to 9 in
// Refresh, and moving an entry changes what a position means.
constexpr std::array<int, 10> kDimDesktopValues = {0, 1, 100, 180, 350, 500, 700, 1000, 3000, 10000};
constexpr DWORD kVistaAndLater = OS_WINVISTA | OS_WIN7 | OS_WIN8 | OS_WIN81 | OS_WIN10;

// One bit shared with the mask is enough. OS_UNKNOWN is ruled out first, so a system that could
// not be determined counts as an older one and is offered the third key sound.
bool IsVistaOrLater(DWORD os) { return os != OS_UNKNOWN && (os & kVistaAndLater) != 0; }

// The kinds of reason the service gives for a PIN test it could not show, each a text of the
// language file; another kind (a newer service's) is said by the general one.
constexpr std::array<const char*, 6> kNotShownKinds = {"NO_CONSOLE_USER", "NO_DISPLAY", "CONSOLE_USER_ROOT",
                                                       "NOT_STARTED",     "NO_SCREEN",  "ENDED_AT_ONCE"};

// Only a kind from the table becomes part of a text key: NO_DISPLAY gives
// DLG_PP_PV_TEST_NOT_SHOWN_NO_DISPLAY. An empty or unlisted kind gets the OTHER text, so a new
// kind needs both a table entry and a language text.
std::string NotShownText(const std::string& kind) {
    for (const char* known : kNotShownKinds)
        if (kind == known) return Text(std::string("DLG_PP_PV_TEST_NOT_SHOWN_") + known);
    return Text("DLG_PP_PV_TEST_NOT_SHOWN_OTHER");
}

}  // namespace

// Positions outside the table are clamped before indexing: -1 gives the value 0, 4 gives 350 and
// 12 gives 10000.
int DimDesktopValueOfPosition(int position) {
    if (position < 0) position = 0;
    if (position >= static_cast<int>(kDimDesktopValues.size())) position = static_cast<int>(kDimDesktopValues.size()) - 1;
    return kDimDesktopValues[static_cast<std::size_t>(position)];
}

// The match is exact, with no search for the nearest entry: 350 gives position 4, but 400 gives
// position 9. Showing it there does not change the stored value.
int DimDesktopPositionOfValue(long value) {
    for (std::size_t i = 0; i < kDimDesktopValues.size(); ++i)
        if (kDimDesktopValues[i] == value) return static_cast<int>(i);
    return static_cast<int>(kDimDesktopValues.size()) - 1;
}

CPropPagePV::CPropPagePV()
    : CPropertyPage({IDD_PP_PV,
                     "",
                     kPageCx,
                     kPageCy,
                     {
                         {ControlKind::Painted, IDC_PV_LOGO, "", 7, 7, 55, 64},
                         {ControlKind::GroupBox, IDC_PV_GROUP_SOUND, "", 70, 5, 252, 46},
                         {ControlKind::DropDownList, IDC_PV_KEY_SOUND, "", 78, 16, 180, 60},
                         {ControlKind::CheckBox, IDC_PV_BLIND, "", 78, 35, 236, 10},
                         {ControlKind::GroupBox, IDC_PV_GROUP_DISPLAY, "", 70, 54, 252, 36},
                         {ControlKind::Label, IDC_PV_DSP_MIN, "", 78, 70, 40, 8},
                         {ControlKind::Slider, IDC_PV_CONTRAST, "", 120, 66, 150, 16},
                         {ControlKind::Label, IDC_PV_DSP_MAX, "", 274, 70, 44, 8},
                         {ControlKind::GroupBox, IDC_PV_GROUP_BACKLIGHT, "", 70, 93, 252, 36},
                         {ControlKind::Label, IDC_PV_BL_OFF, "", 78, 109, 40, 8},
                         {ControlKind::Slider, IDC_PV_BACKLIGHT, "", 120, 105, 150, 16},
                         {ControlKind::Label, IDC_PV_BL_MAX, "", 274, 109, 44, 8},
                         {ControlKind::GroupBox, IDC_PV_GROUP_DIM, "", 70, 132, 252, 36},
                         {ControlKind::Label, IDC_PV_DIM_MIN, "", 78, 148, 40, 8},
                         {ControlKind::Slider, IDC_PV_DIM_DESKTOP, "", 120, 144, 150, 16},
                         {ControlKind::Label, IDC_PV_DIM_MAX, "", 274, 148, 44, 8},
                         {ControlKind::Label, IDC_PV_TEST, "", 78, 176, 240, 10},
                         {ControlKind::Static, IDC_PV_NO_RIGHTS, "", 70, 194, 252, 20, kStyleHidden},
                     }}) {}

BOOL CPropPagePV::OnInitDialog() {
    CPropertyPage::OnInitDialog();
    m_logo.SubclassDlgItem(IDC_PV_LOGO, this);
    m_logo.LoadDib(CEditionDataMgr::GetInstallPath("dm_logo.bmp"));
    return TRUE;
}

BOOL CPropPagePV::OnSetActive() {
    Refresh();
    m_lastPnpId = CPcScReaderMgr::GetPnpId();
    SetTimer(kPnpTimer, kPnpTimerMs);
    return CPropertyPage::OnSetActive();
}

BOOL CPropPagePV::OnKillActive() {
    KillTimer(kPnpTimer);
    return CPropertyPage::OnKillActive();
}

void CPropPagePV::OnTimer(UINT_PTR id) {
    if (id != kPnpTimer) return CPropertyPage::OnTimer(id);
    const std::string pnpId = CPcScReaderMgr::GetPnpId();
    // An empty id counts as no news: the last known id is kept and the page is not rebuilt.
    if (pnpId.empty() || pnpId == m_lastPnpId) return;
    Refresh();
    // Stores the id read before Refresh, so a change that arrives during the refresh still differs
    // at the next tick and is picked up then.
    m_lastPnpId = pnpId;
}

void CPropPagePV::Refresh() {
    static constexpr std::array<std::pair<int, const char*>, 12> kTexts = {{
        {IDC_PV_GROUP_SOUND, "DLG_PP_PV_GROUP_LAB_SOUND"},
        {IDC_PV_GROUP_DISPLAY, "DLG_PP_PV_GROUP_READER_DISPLAY"},
        {IDC_PV_GROUP_BACKLIGHT, "DLG_PP_PV_GROUP_READER_DISPLAY_BACKLIGHT"},
        {IDC_PV_GROUP_DIM, "DLG_PP_PV_GROUP_DIM_DESKTOP"},
        {IDC_PV_TEST, "DLG_PP_PV_LAB_TEST_DIM"},
        {IDC_PV_BLIND, "DLG_PP_PV_LAB_SUPPORT_BLIND"},
        {IDC_PV_DSP_MIN, "DLG_PP_PV_LAB_DSP_MIN"},
        {IDC_PV_DSP_MAX, "DLG_PP_PV_LAB_DSP_MAX"},
        {IDC_PV_DIM_MIN, "DLG_PP_PV_LAB_DIM_DESKTOP_MIN"},
        {IDC_PV_DIM_MAX, "DLG_PP_PV_LAB_DIM_DESKTOP_MAX"},
        {IDC_PV_BL_OFF, "DLG_PP_PV_LAB_DIM_DESKTOP_BL_OFF"},
        {IDC_PV_BL_MAX, "DLG_PP_PV_LAB_DIM_DESKTOP_BL_MAX"},
    }};
    // Sets the plain headings first, because the reader's name is appended to two of them below.
    // Otherwise the name of a reader that is gone would stay.
    for (const auto& [id, key] : kTexts) SetDlgItemText(id, Text(key));
    // The service serves these requests for the console user and administrators only.
    const bool mayChange = control_rights::CurrentUserMayMakeRequest("SET_PARAM_KEY_EVENT");
    SetDlgItemText(IDC_PV_NO_RIGHTS, Text("DLG_PP_PV_NO_RIGHTS"));
    GetDlgItem(IDC_PV_NO_RIGHTS)->ShowWindow(mayChange ? SW_HIDE : SW_SHOW);

    // The first connected reader decides what the display controls set.
    m_hardwareId.clear();
    bool contrast = false;
    bool backlight = false;
    bool keySoundLocked = false;
    CPcScReaderMgr readers;
    readers.Setup(FALSE, FALSE, 2);
    // With no reader at index 0 the flags stay false and the hardware id empty, so contrast is
    // disabled and the backlight row hidden.
    if (const CPcScReaderObj* reader = readers.GetAt(0)) {
        if (reader->m_nContrastSupported != 0) {
            contrast = true;
            SetDlgItemText(IDC_PV_GROUP_DISPLAY, Text("DLG_PP_PV_GROUP_READER_DISPLAY") + " " + reader->m_strReaderName);
        }
        if (reader->HasBacklight()) {
            backlight = true;
            SetDlgItemText(IDC_PV_GROUP_BACKLIGHT,
                           Text("DLG_PP_PV_GROUP_READER_DISPLAY_BACKLIGHT") + " " + reader->m_strReaderName);
        }
        // Both display requests name the reader by its hardware id.
        if (contrast || backlight) m_hardwareId = reader->m_strHwId;
        keySoundLocked = reader->HasModule(kKeySoundModule) != FALSE;
    }

    CPcScSysConfig config;
    // A failed read does not end the refresh: the controls are still filled from config, but the
    // changeable flag below keeps them disabled.
    const bool configRead = CPcScReaderMgr::GetSysConfig(config) != FALSE;
    auto* keySound = dynamic_cast<CComboBox*>(GetDlgItem(IDC_PV_KEY_SOUND));
    // Refresh runs repeatedly, so without the reset the entries would pile up and their indexes
    // would no longer be valid key sound values.
    keySound->ResetContent();
    keySound->AddString(Text("DLG_PP_PV_BOXDATA_BEEP_0"));
    keySound->AddString(Text("DLG_PP_PV_BOXDATA_BEEP_1"));
    long keyEvent = config.m_nKeyEvent;
    if (IsVistaOrLater(COsTypeInfo::GetOsType())) {
        // The internal speaker is no choice on these systems.
        if (keyEvent > 1) {
            // Sent directly and not through Send, whose failure path calls Refresh and would lead
            // back here. A stored 2 is shown as 1 even if the user may not correct it.
            keyEvent = 1;
            if (mayChange) CPcScReaderMgr::SetKeyEvent(1);
        }
    } else {
        keySound->AddString(Text("DLG_PP_PV_BOXDATA_BEEP_2"));
    }
    keySound->SetCurSel(static_cast<int>(keyEvent));
    CheckDlgButton(IDC_PV_BLIND, config.m_nOptBlind != 0 ? BST_CHECKED : BST_UNCHECKED);

    auto* contrastSlider = dynamic_cast<CSliderCtrl*>(GetDlgItem(IDC_PV_CONTRAST));
    auto* dimSlider = dynamic_cast<CSliderCtrl*>(GetDlgItem(IDC_PV_DIM_DESKTOP));
    auto* backlightSlider = dynamic_cast<CSliderCtrl*>(GetDlgItem(IDC_PV_BACKLIGHT));
    contrastSlider->SetRange(1, 7);
    dimSlider->SetRange(0, 9);
    backlightSlider->SetRange(1, 6);
    // The slider counts from 1 and the service from 0: level 3 stands at position 4, and OnHScroll
    // takes the 1 off again. Only a reader with contrast is asked for its level.
    contrastSlider->SetPos(contrast ? CPcScReaderMgr::GetDisplayContrast(m_hardwareId) + 1 : 0);
    dimSlider->SetPos(DimDesktopPositionOfValue(config.m_nDimDesktop));
    if (backlight) {
        const int current = CPcScReaderMgr::GetDisplayBacklight(m_hardwareId);
        // The position is read back to see whether the slider took it. If level 9 asks for
        // position 10 and the slider stops at 6, the read gives level 5, which differs from 9 and
        // is stored.
        backlightSlider->SetPos(current + 1);
        // A stored level the slider cannot show is replaced by the one it shows.
        if (mayChange && backlightSlider->GetPos() - 1 != current)
            CPcScReaderMgr::SetDisplayBacklight(m_hardwareId, backlightSlider->GetPos() - 1);
    } else {
        backlightSlider->SetPos(0);
    }

    const bool changeable = configRead && mayChange;
    keySound->EnableWindow(changeable && !keySoundLocked);
    GetDlgItem(IDC_PV_BLIND)->EnableWindow(changeable);
    contrastSlider->EnableWindow(changeable && contrast);
    dimSlider->EnableWindow(changeable);
    backlightSlider->EnableWindow(changeable && backlight);
    // These captions follow the reader alone, so they stay enabled for a user without rights. The
    // backlight row is hidden, not greyed, when the reader has none.
    for (const int id : {IDC_PV_GROUP_DISPLAY, IDC_PV_DSP_MIN, IDC_PV_DSP_MAX}) GetDlgItem(id)->EnableWindow(contrast);
    for (const int id : {IDC_PV_GROUP_BACKLIGHT, IDC_PV_BL_OFF, IDC_PV_BL_MAX, IDC_PV_BACKLIGHT})
        GetDlgItem(id)->ShowWindow(backlight ? SW_SHOW : SW_HIDE);
    if (auto* link = dynamic_cast<CLabel*>(GetDlgItem(IDC_PV_TEST)))
        link->SetLink(mayChange, mayChange)
            .SetLinkCursor(mayChange ? HyperlinkCursor() : LoadLinkCursor(IDC_CURSOR_NO_LINK))
            .SetToolTip(Text(mayChange ? "DLG_PP_PV_LAB_TEST_DIM_TOOLTIP" : "DLG_PP_PV_NO_RIGHTS"));
}

// A FALSE result and a CExceptionExt end alike, because sent stays false; other exceptions pass
// through. The request runs before Send returns, so callers may capture locals by reference.
// Refresh is needed because the control already shows the choice that was not accepted.
template <typename Request>
void CPropPagePV::Send(Request request, const std::string& errorText) {
    bool sent = false;
    try {
        sent = request() != FALSE;
    } catch (const CExceptionExt&) {
    }
    if (sent) return;
    AfxMessageBox(errorText, MB_OK | MB_ICONERROR);
    Refresh();
}

void CPropPagePV::OnSelChange(int id) {
    if (id != IDC_PV_KEY_SOUND) return CPropertyPage::OnSelChange(id);
    const int chosen = dynamic_cast<CComboBox*>(GetDlgItem(IDC_PV_KEY_SOUND))->GetCurSel();
    Send([chosen] { return CPcScReaderMgr::SetKeyEvent(chosen); }, Text("DLG_PP_PV_ERR"));
}

BOOL CPropPagePV::OnCommand(int id) {
    switch (id) {
        case IDC_PV_BLIND: {
            const int state = IsDlgButtonChecked(IDC_PV_BLIND) == BST_CHECKED ? 1 : 0;
            Send([state] { return CPcScReaderMgr::SetOptBlind(state); }, Text("DLG_PP_PV_ERR"));
            return TRUE;
        }
        case IDC_PV_TEST:
            SendMessage(WM_PV_TEST);
            return TRUE;
        default:
            return CPropertyPage::OnCommand(id);
    }
}

void CPropPagePV::OnHScroll(UINT code, UINT position, CWnd* control) {
    // Windows supplies the position only with the thumb codes, and TB_THUMBPOSITION comes when the
    // thumb is released, so a drag sends one request and not one for each step.
    if (code != TB_THUMBPOSITION || control == nullptr) return CPropertyPage::OnHScroll(code, position, control);
    const int level = static_cast<int>(position);
    const std::string error = Text("DLG_PP_PV_ERR");
    switch (control->GetDlgCtrlID()) {
        case IDC_PV_CONTRAST:
            Send([&] { return CPcScReaderMgr::SetDisplayContrast(m_hardwareId, level - 1); }, error);
            break;
        case IDC_PV_BACKLIGHT:
            Send([&] { return CPcScReaderMgr::SetDisplayBacklight(m_hardwareId, level - 1); }, error);
            break;
        case IDC_PV_DIM_DESKTOP:
            // The table value is sent, not the position: position 3 sends 180.
            Send([&] { return CPcScReaderMgr::SetDimDesktop(DimDesktopValueOfPosition(level)); }, error);
            break;
        default:
            break;
    }
}

void CPropPagePV::TestPinPrompt() {
    // A test that shows nothing says why, in the window's language: the service unreachable or
    // refusing, or the kind of its reason (nobody at the screen, no display, the prompt ended at
    // once); the service's own words stay in its log.
    std::string notShown;
    std::string kind;
    // The result and the two strings answer different questions. False means the request itself
    // failed; true with both strings empty means there is nothing to report; true with either one
    // filled brings the box with the reason. A filled notShown with an empty kind gets the general
    // text.
    if (!CPcScReaderMgr::ShowPvTestDialog(&notShown, &kind)) {
        // The link was offered while the user was the one at the screen; when he no longer is, the
        // service refuses, and the box says so. The page then shows what he may not change
        // disabled, with its line why.
        if (!control_rights::CurrentUserMayMakeRequest("SHOW_PV_TEST_DLG")) {
            AfxMessageBox(Text("DLG_PP_PV_TEST_NOT_SHOWN") + "\n\n" + Text("DLG_PP_PV_TEST_NOT_SHOWN_NOT_AT_SCREEN"),
                          MB_OK | MB_ICONWARNING);
            Refresh();
        } else {
            AfxMessageBox(Text("DLG_PP_PV_ERR"), MB_OK | MB_ICONERROR);
        }
    } else if (!notShown.empty() || !kind.empty())
        AfxMessageBox(Text("DLG_PP_PV_TEST_NOT_SHOWN") + "\n\n" + NotShownText(kind), MB_OK | MB_ICONWARNING);
}

LRESULT CPropPagePV::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_PV_TEST) {
        TestPinPrompt();
        return 0;
    }
    return CPropertyPage::WindowProc(message, wParam, lParam);
}
