/*
 * Builds the about box from an in-code template and, once the dialog starts, writes the build
 * stamp into the field the template leaves empty.
 */
#include "bankini/about_dlg.h"

#include "bankini/resource_ids.h"

namespace {

DialogTemplate AboutTemplate() {
    // The title is split after the escape because "b" and "e" are hex digits too and would be read
    // as part of it.
    return {IDD_ABOUTBOX,
            "Info \xfc"
            "ber Setup HBCIKRNL.INI",
            200,
            62,
            {
                {ControlKind::Static, IDC_STATIC, "Setup HBCIKRNL.INI Version 1.0", 12, 10, 130, 10},
                {ControlKind::Static, IDC_STATIC, "Build:", 12, 24, 26, 10},
                {ControlKind::Static, IDC_BUILD_DATE, "", 40, 24, 110, 10},
                {ControlKind::DefPushButton, IDOK, "OK", 143, 41, 50, 14, kStyleGroup},
            }};
}

}  // namespace

CAboutDlg::CAboutDlg(CWnd* parent) : CDialog(AboutTemplate(), parent) {}

BOOL CAboutDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    // The date and time this file was compiled, back to back ("Dec 14 202614:05:09").
    SetDlgItemText(IDC_BUILD_DATE, std::string(__DATE__) + __TIME__);
    return TRUE;
}
