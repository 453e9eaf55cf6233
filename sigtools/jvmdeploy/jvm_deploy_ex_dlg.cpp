/*
 * Shows the runtimes found in a list and installs the bridge into the rows that are checked when
 * the user confirms. OnInitDialog fills m_runtimes and gives each row its index there; OnOK reads
 * the indexes back to collect the folders. The enumerator reports single failed copies itself, and
 * one closing message gives the result.
 */
#include "sigtools/jvmdeploy/jvm_deploy_ex_dlg.h"

#include "common/system/os_type_info.h"
#include "platform/ui/report_ctrl.h"
#include "sigtools/jvmdeploy/java_runtime_enumerator.h"

namespace {

constexpr int kImageColumn = 0;
constexpr int kCheckColumn = 1;
constexpr int kPathColumn = 2;

DialogTemplate JvmDeployTemplate() {
    return {CJvmDeployExDlg::IDD,
            "ZKA Komponenten aktualisieren",
            320,
            170,
            {
                {ControlKind::GroupBox, IDC_STATIC, "Gefundene JAVA VMs", 7, 7, 306, 134},
                {ControlKind::ReportList, CJvmDeployExDlg::IDC_LIST_JVM, "", 14, 19, 292, 115},
                {ControlKind::DefPushButton, IDOK, "Aktualisiere ZKA Komponenten", 7, 149, 130, 14},
                {ControlKind::PushButton, IDCANCEL, "Abbruch", 263, 149, 50, 14},
            }};
}

}  // namespace

CJvmDeployExDlg::CJvmDeployExDlg(CWnd* parent) : CDialog(JvmDeployTemplate(), parent) {}

BOOL CJvmDeployExDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    // The cast gives null when the control is missing or of another class; the list steps below
    // are then skipped.
    auto* list = dynamic_cast<CReportCtrl*>(GetDlgItem(IDC_LIST_JVM));
    if (list != nullptr) {
        list->SetImageList({ReportImage::Folder});
        list->SetEmptyText("Keine Java VM gefunden");
        list->InsertColumn(kImageColumn, "", LVCFMT_LEFT, 30);
        list->InsertColumn(kCheckColumn, "", LVCFMT_LEFT, 28);
        list->InsertColumn(kPathColumn, "Pfad", LVCFMT_LEFT, 400);
        list->SetGridLines(kReportHorizontalGrid | kReportVerticalGrid);
    }
    m_runtimes = CJavaRuntimeEnumerator().GetRuntimeList();
    for (std::size_t i = 0; list != nullptr && i < m_runtimes.size(); ++i) {
        const int row = list->InsertItem(static_cast<int>(i), "");
        // Image 0 is the folder, the one entry of the image list set above.
        list->SetItemImage(row, kImageColumn, 0);
        list->SetItemCheck(row, kCheckColumn, TRUE);
        list->SetItemText(row, kPathColumn, m_runtimes[i]);
        // OnOK finds the folder by this index and not by the row number or the text shown.
        list->SetItemData(row, i);
    }
    // The path column takes the rest of the list, and the width of the longest path when that is more.
    if (list != nullptr) list->SetColumnWidth(kPathColumn, LVSCW_AUTOSIZE_USEHEADER);
    // With nothing to install into, confirming could only end in the error message.
    if (m_runtimes.empty()) GetDlgItem(IDOK)->EnableWindow(FALSE);

    // The empty brackets stand for a process that is not elevated on a system where the setup does
    // not ask for it, such as Windows 10.
    const char* state = COsTypeInfo::NeedsElevation()      ? " (not elevated)"
                        : COsTypeInfo::IsProcessElevated() ? " (elevated)"
                                                           : " ()";
    SetWindowText(GetWindowText() + state);
    return TRUE;
}

void CJvmDeployExDlg::OnOK() {
    std::vector<std::string> chosen;
    if (auto* list = dynamic_cast<CReportCtrl*>(GetDlgItem(IDC_LIST_JVM))) {
        for (int row = 0; row < list->GetItemCount(); ++row) {
            const DWORD_PTR index = list->GetItemData(row);
            // The range check comes before the index is used in the vector.
            if (list->GetItemCheck(row, kCheckColumn) && index < m_runtimes.size())
                chosen.push_back(m_runtimes[index]);
        }
    }
    CJavaRuntimeEnumerator enumerator;
    // The address is passed even when no row is checked: null would mean every runtime, while an
    // empty list copies nothing and gives FALSE, so the error message appears.
    if (enumerator.InstallBridge(&chosen))
        MessageBox("ZKA Komponenten erfolgreich aktualisiert!", "ZKA Setup", MB_OK | MB_ICONINFORMATION);
    else
        MessageBox("Es ist ein Fehler beim Aktualisieren der ZKA Komponenten aufgetreten.", "ZKA Setup",
                   MB_OK | MB_ICONERROR);
    // The dialog closes after a failure too.
    EndDialog(IDOK);
}
