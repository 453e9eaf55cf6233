/*
 * Builds a dialog from an in-memory control template, puts an HTML view in place of the static
 * control and loads the page named by m_strUrl. The button and the link both end in PrintPage: the
 * button calls it directly, the link goes through WM_PRINT_PAGE and WindowProc. m_strUrl is read
 * in OnInitDialog, so a later change does not reach the view.
 */
#include "devcenter/updates/hardware/read_me_dlg.h"

#include <cstdio>

#include "common/system/su_lang_mgr.h"
#include "devcenter/pictures/link_cursor.h"
#include "platform/base/root.h"
#include "platform/ui/file_dialog.h"
#include "platform/ui/label.h"
#include "platform/ui/message_box.h"

namespace {

std::string Text(const char* key) { return GetLanguageManager().GetText(key); }

}  // namespace

// The texts are empty here because OnInitDialog fills them in from the language manager.
CReadMeDlg::CReadMeDlg()
    : CDialog({IDD_README,
               "",
               400,
               300,
               {
                   {ControlKind::Static, IDC_README_BROWSER, "", 7, 7, 386, 260},
                   {ControlKind::Label, IDC_README_PRINT_LINK, "", 7, 279, 120, 10},
                   {ControlKind::PushButton, IDC_README_PRINT, "", 180, 276, 66, 14},
                   {ControlKind::DefPushButton, IDOK, "", 253, 276, 66, 14},
                   {ControlKind::PushButton, IDCANCEL, "", 327, 276, 66, 14},
               }}) {}

BOOL CReadMeDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    // A failed view only brings up a message: initialisation goes on, and the dialog can still be
    // continued or cancelled.
    if (!m_view.CreateFromDlgItem(IDC_README_BROWSER, this))
        AfxMessageBox("Can't create HTTP Control!", MB_OK | MB_ICONERROR);
    SetWindowText(Text("DLG_README_WND_TITLE"));
    SetDlgItemText(IDOK, Text("DLG_README_BUT_CONT"));
    SetDlgItemText(IDCANCEL, Text("DLG_README_BUT_CANCEL"));
    SetDlgItemText(IDC_README_PRINT, Text("DLG_README_BUT_PRINT"));
    SetDlgItemText(IDC_README_PRINT_LINK, Text("DLG_README_BUT_PRINT"));
    // The cast gives null when the control is missing or is no CLabel; the text then stays without
    // link behaviour.
    if (auto* link = dynamic_cast<CLabel*>(GetDlgItem(IDC_README_PRINT_LINK)))
        link->SetLink(TRUE, TRUE).SetLinkCursor(HyperlinkCursor());
    m_view.Navigate(m_strUrl);
    return TRUE;
}

BOOL CReadMeDlg::OnCommand(int id) {
    if (id == IDC_README_PRINT) {
        PrintPage();
        return TRUE;
    }
    if (id == IDC_README_PRINT_LINK) {
        SendMessage(WM_PRINT_PAGE);
        return TRUE;
    }
    // IDOK and IDCANCEL come through here, so Continue and Cancel get the base class's handling.
    return CDialog::OnCommand(id);
}

LRESULT CReadMeDlg::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_PRINT_PAGE) {
        PrintPage();
        return 0;
    }
    return CDialog::WindowProc(message, wParam, lParam);
}

BOOL CReadMeDlg::PrintPage() {
    // The empty argument stands where the PDF branch passes a file path.
    if (CHtmlView::PrinterAvailable()) return m_view.Print({}) == CHtmlView::PrintResult::Printed;
    // No printer: the page goes into a PDF file the user names.
    CFileDialog save(FALSE, "pdf", "readme.pdf", OFN_OVERWRITEPROMPT | OFN_HIDEREADONLY, "PDF (*.pdf)|*.pdf||", this);
    save.m_title = Text("DLG_README_BUT_PRINT");
    if (save.DoModal() != IDOK) return FALSE;
    // The dialog returns a Windows path while Print takes one of the host. If it cannot be mapped,
    // the result is FALSE without a message, just as after a cancel.
    const auto host = platform::MapWindowsPath(save.GetPathName());
    if (!host || m_view.Print(host->string()) != CHtmlView::PrintResult::SavedAsPdf) return FALSE;
    char text[1024];
    std::snprintf(text, sizeof text, Text("DLG_README_PRINTED").c_str(), save.GetPathName().c_str());
    AfxMessageBox(text, MB_OK | MB_ICONINFORMATION);
    return TRUE;
}
