/*
 * Lets the user pick reader models, at most one of them active, and the CT-API width. Clicks pass
 * through OnCommand, which keeps each "Aktivieren" box in step with its model and clears the other
 * active boxes. OnOK copies the boxes into the public members, checks them there and closes only
 * when they are valid, so a caller reads the members after DoModal returned IDOK.
 */
#include "bankini/install_option_dlg.h"

#include <algorithm>

#include "bankini/resource_ids.h"
#include "platform/ui/button.h"
#include "platform/ui/message_box.h"

namespace {

// Both arrays run in the order of kHbciReaderModels, because the caller uses one index for all of
// them. The ids have gaps, so they cannot be computed from the index.
constexpr std::array<int, 4> kModelIds = {IDC_MODEL_KB, IDC_MODEL_LPT, IDC_MODEL_USB, IDC_MODEL_SER};
constexpr std::array<int, 4> kActiveIds = {IDC_ACTIVE_KB, IDC_ACTIVE_LPT, IDC_ACTIVE_USB, IDC_ACTIVE_SER};

DialogTemplate OptionTemplate() {
    DialogTemplate t{IDD_INSTALL_OPTION, "Registrierungsoptionen", 200, 152, {}};
    auto& c = t.controls;
    c.push_back({ControlKind::GroupBox, IDC_STATIC, "Kavira Versionen", 7, 7, 186, 74});
    const char* const names[] = {"Kavira KB", "Kavira LPT", "Kavira USB", "Kavira SER"};
    for (std::size_t i = 0; i < 4; ++i) {
        // Rows lie 14 units apart: y is 20, 34, 48 and 62, inside the group box that ends at 81.
        const int y = 20 + static_cast<int>(i) * 14;
        c.push_back({ControlKind::CheckBox, kModelIds[i], names[i], 16, y, 90, 10});
        c.push_back({ControlKind::CheckBox, kActiveIds[i], "Aktivieren", 110, y, 70, 10, kStyleDisabled});
    }
    c.push_back({ControlKind::GroupBox, IDC_STATIC, "CTAPI Optionen", 7, 86, 186, 40});
    c.push_back({ControlKind::RadioButton, IDC_CTAPI_16, "Nur 16-Bit CTAPI", 16, 98, 160, 10, kStyleGroup});
    c.push_back({ControlKind::RadioButton, IDC_CTAPI_16_32, "16 + 32-Bit CTAPI", 16, 110, 160, 10});
    c.push_back({ControlKind::DefPushButton, IDOK, "OK", 88, 132, 50, 14, kStyleGroup});
    c.push_back({ControlKind::PushButton, IDCANCEL, "Abbrechen", 143, 132, 50, 14});
    return t;
}

}  // namespace

CInstallOptionDlg::CInstallOptionDlg(CWnd* parent) : CDialog(OptionTemplate(), parent) {}

BOOL CInstallOptionDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    // Matches the initial m_nCtApi of 1.
    CheckRadioButton(IDC_CTAPI_16, IDC_CTAPI_16_32, IDC_CTAPI_16_32);
    return TRUE;
}

BOOL CInstallOptionDlg::OnCommand(int id) {
    if (std::find(kModelIds.begin(), kModelIds.end(), id) != kModelIds.end()) {
        OnModelClicked();
        return TRUE;
    }
    if (std::find(kActiveIds.begin(), kActiveIds.end(), id) != kActiveIds.end()) {
        OnActiveClicked(id);
        return TRUE;
    }
    return CDialog::OnCommand(id);
}

// Goes over all four rows whichever box was clicked, so it needs no id.
void CInstallOptionDlg::OnModelClicked() {
    for (std::size_t i = 0; i < 4; ++i) {
        const bool chosen = IsDlgButtonChecked(kModelIds[i]) == BST_CHECKED;
        if (CWnd* active = GetDlgItem(kActiveIds[i])) active->EnableWindow(chosen ? TRUE : FALSE);
        // A disabled box can still be checked, and OnOK would then read a reader as active that is
        // not chosen.
        if (!chosen) CheckDlgButton(kActiveIds[i], BST_UNCHECKED);
    }
}

void CInstallOptionDlg::OnActiveClicked(int id) {
    // The clicked box is left alone, so clicking it again leaves no reader active, which OnOK
    // accepts.
    for (int other : kActiveIds)
        if (other != id) CheckDlgButton(other, BST_UNCHECKED);
}

void CInstallOptionDlg::OnOK() {
    for (std::size_t i = 0; i < 4; ++i) {
        m_models[i] = IsDlgButtonChecked(kModelIds[i]) == BST_CHECKED ? TRUE : FALSE;
        m_actives[i] = IsDlgButtonChecked(kActiveIds[i]) == BST_CHECKED ? TRUE : FALSE;
    }
    m_nCtApi = GetCheckedRadioButton(IDC_CTAPI_16, IDC_CTAPI_16_32) == IDC_CTAPI_16 ? 0 : 1;
    // The members are already filled here; a refused OK leaves them so until the next one
    // overwrites them.
    if (std::none_of(m_models.begin(), m_models.end(), [](BOOL b) { return b != FALSE; })) {
        AfxMessageBox(LoadResourceString(IDS_NO_READER_CHOSEN), MB_ICONERROR);
        return;
    }
    if (std::count(m_actives.begin(), m_actives.end(), TRUE) > 1) {
        AfxMessageBox(LoadResourceString(IDS_ONLY_ONE_ACTIVE), MB_ICONERROR);
        return;
    }
    CDialog::OnOK();
}
