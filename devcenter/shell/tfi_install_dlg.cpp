/*
 * Shows the description stored in a transfer file and, once the user confirms, runs the file's
 * script. OnInitDialog opens the file just to read the description; OnOK hands the same path to
 * the installer, which works from the file again.
 */
#include "devcenter/shell/tfi_install_dlg.h"

#include <cstdio>

#include "common/data/exception_ext.h"
#include "devcenter/shell/lang_text.h"
#include "devcenter/updates/transfer/transfer_file_container.h"
#include "devcenter/updates/transfer/transfer_file_installer.h"
#include "platform/ui/message_box.h"

CTfiInstallDlg::CTfiInstallDlg(std::string path)
    : CDialog({IDD_TFI_INSTALL,
               "",
               303,
               153,
               {
                   {ControlKind::GroupBox, IDC_TFI_GROUP, "", 7, 7, 289, 117},
                   {ControlKind::Edit, IDC_TFI_DESCRIPTION, "", 14, 20, 275, 97,
                    kStyleMultiLine | kStyleReadOnly | kStyleWordWrap},
                   {ControlKind::DefPushButton, IDOK, "", 190, 132, 50, 14},
                   {ControlKind::PushButton, IDCANCEL, "", 246, 132, 50, 14},
               }}),
      m_strPath(std::move(path)) {}

BOOL CTfiInstallDlg::OnInitDialog() {
    SetWindowText(Text("DLG_TFI_INSTALL_WND_TITLE") + "  -  " + m_strPath);
    SetDlgItemText(IDC_TFI_GROUP, Text("DLG_TFI_INSTALL_LAB_1"));
    SetDlgItemText(IDOK, Text("DLG_TFI_INSTALL_BUT_START"));
    SetDlgItemText(IDCANCEL, Text("DLG_TFI_INSTALL_BUT_CANCEL"));
    try {
        CTransferFileContainer container;
        container.Open(m_strPath, TRUE);
        CTransferFileHeader descriptor;
        container.GetDescriptor(descriptor);
        // Closed before the user decides, so this container does not hold the file while the
        // dialog waits.
        container.Close();
        SetDlgItemText(IDC_TFI_DESCRIPTION, descriptor.m_strDescription);
    } catch (const CExceptionExt& e) {
        AfxMessageBox(ExceptionText(e), MB_OK | MB_ICONERROR);
        // A file that cannot be read ends the dialog as cancelled, so the script cannot be started
        // from it.
        EndDialog(IDCANCEL);
    }
    return TRUE;
}

void CTfiInstallDlg::OnOK() {
    CTransferFileInstaller installer;
    m_bResult = installer.RunScript(m_strPath, nullptr, TRUE, TRUE);
    // The dialog ends with IDOK even when the script fails, so this flag tells "ran" from
    // "cancelled" and m_bResult holds the outcome.
    m_bRan = true;
    EndDialog(IDOK);
}
