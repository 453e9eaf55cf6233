/*
 * Lists the entries of one transfer file and copies them out of it, either into a chosen folder
 * or, one at a time, into a private folder for opening. Fill opens m_container while the dialog is
 * being set up, and it stays open after that because both extraction paths read from it. OnCommand
 * sends OK to ExtractToFolder and closes the container on Cancel, while OnNotify turns a double
 * click into OpenEntry. A CExceptionExt raised on any of these paths is shown by ShowError and
 * then ends the dialog with IDCANCEL.
 */
#include "devcenter/shell/trf_file_ext_prop_dlg.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "common/data/exception_ext.h"
#include "common/system/edition_data_mgr.h"
#include "devcenter/pages/dir_dialog.h"
#include "devcenter/shell/lang_text.h"
#include "devcenter/shell/trf_dialog_text.h"
#include "devcenter/updates/desktop_open.h"
#include "devcenter/updates/transfer/folder_bound_name.h"
#include "devcenter/updates/transfer/transfer_file_error_text.h"
#include "platform/base/root.h"
#include "platform/ui/cursor.h"
#include "platform/ui/message_box.h"
#include "platform/ui/report_ctrl.h"
#include "platform/ui/tree_ctrl.h"

namespace {

// Upper bound on the rows one Extract works through: of 1500 selected rows, the first 1000
// returned by the list are kept.
constexpr std::size_t kMaxSelectedRows = 1000;

}  // namespace

// Two independent tests, either of which is enough: the extension is looked up first, and if it is
// not in the table the leading bytes decide.
bool IsProgramFile(const std::string& name, const std::string& firstBytes) {
    static const char* const kProgramExtensions[] = {
        "exe", "com", "bat", "cmd", "msi", "msp", "scr", "pif", "dll", "cpl", "sys", "vbs", "vbe", "js",
        "jse", "wsf", "wsh", "hta", "ps1", "jar", "lnk", "reg", "inf", "sh",  "bash", "py", "pl", "rb",
        "run", "bin", "appimage", "desktop", "so", "elf", "out"};
    // Without a separator find_last_of gives npos, and npos + 1 wraps to 0, so the whole name is
    // kept. "docs\run.SH" becomes "run.SH".
    const std::string base = name.substr(name.find_last_of("\\/") + 1);
    const auto dot = base.rfind('.');
    // Only the part after the last dot counts: "a.pdf.exe" is looked up as "exe". A name without a
    // dot goes straight to the byte test.
    if (dot != std::string::npos) {
        std::string extension = base.substr(dot + 1);
        // Lower-cased to match the table, whose entries must therefore be written in lower case.
        // The unsigned char parameter matters because tolower is undefined for negative values.
        std::transform(extension.begin(), extension.end(), extension.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        for (const char* program : kProgramExtensions)
            if (extension == program) return true;
    }
    // rfind with position 0 tests for a prefix, so empty or short input simply does not match. The
    // ELF literal is split because the E would otherwise be read as one more digit of the \x7f
    // escape.
    return firstBytes.rfind("\x7f" "ELF", 0) == 0 || firstBytes.rfind("#!", 0) == 0 || firstBytes.rfind("MZ", 0) == 0;
}

CTrfFileExtPropDlg::CTrfFileExtPropDlg(std::string path)
    : CDialog({IDD_TRF_FILE_EXT_PROP,
               "",
               298,
               204,
               {
                   {ControlKind::GroupBox, IDC_TRF_FEP_GROUP, "", 7, 7, 284, 168},
                   {ControlKind::ReportList, IDC_TRF_FEP_ENTRIES, "", 14, 19, 270, 149},
                   {ControlKind::DefPushButton, IDOK, "", 7, 182, 80, 14},
                   {ControlKind::PushButton, IDCANCEL, "", 241, 182, 50, 14},
               }}),
      m_strPath(std::move(path)) {}

BOOL CTrfFileExtPropDlg::OnInitDialog() {
    SetWindowText(Text("DLG_TRF_FILE_EXT_PROP_WND_TITLE"));
    SetDlgItemText(IDC_TRF_FEP_GROUP, Text("DLG_TRF_FILE_EXT_PROP_LAB_1"));
    SetDlgItemText(IDOK, Text("DLG_TRF_FILE_EXT_PROP_BUT_OK"));
    SetDlgItemText(IDCANCEL, Text("DLG_TRF_FILE_EXT_PROP_BUT_CANCEL"));
    if (auto* list = dynamic_cast<CReportCtrl*>(GetDlgItem(IDC_TRF_FEP_ENTRIES))) {
        // Nine columns, 0 to 8. Fill writes the image to column 0 and texts to 1 to 8, so the
        // range and Fill must change together.
        InsertKeyedColumns(*list, "DLG_TRF_FILE_EXT_PROP_RC_COL_NAME_", "DLG_TRF_FILE_EXT_PROP_RC_COL_SIZE_", 0, 8);
        list->SetEmptyText(Text("DLG_TRF_FILE_EXT_PROP_RC_NO_FILES"));
        list->SetImageList({ReportImage::File});
        list->SetMultipleSelection(TRUE);
    }
    // Fill has already told the user what went wrong, so the dialog just ends.
    if (!Fill()) EndDialog(IDCANCEL);
    return TRUE;
}

void CTrfFileExtPropDlg::ShowError(const CExceptionExt& e) {
    AfxMessageBox(FillLanguageText("ERR_MSG_0", {std::to_string(e.GetCode()), GetTransferFileErrorText(e)}),
                  MB_OK | MB_ICONERROR);
}

// Adds the rows in entry order. Extraction later finds an entry by the text in column 1, so that
// column must hold the exact entry name and nothing else.
bool CTrfFileExtPropDlg::Fill() {
    auto* list = dynamic_cast<CReportCtrl*>(GetDlgItem(IDC_TRF_FEP_ENTRIES));
    try {
        m_container.Open(m_strPath, TRUE);
        CTransferFileHeader descriptor;
        m_container.GetDescriptor(descriptor);
        for (DWORD index = 0; index < m_container.GetEntryCount(); ++index) {
            const CTransferFileEntry* entry = m_container.GetEntry(index);
            // A null entry ends the listing early but is no error: the rows added so far stay and
            // Fill still returns true.
            if (entry == nullptr || list == nullptr) break;
            const int row = list->InsertItem(static_cast<int>(index), "");
            list->SetItemImage(row, 0, 0);
            list->SetItemText(row, 1, entry->m_strName);
            list->SetItemText(row, 2, std::to_string(entry->m_nDataSize));
            list->SetItemText(row, 3, UtcText(entry->m_nTime1));
            list->SetItemText(row, 4, UtcText(entry->m_nTime2));
            list->SetItemText(row, 5, UtcText(entry->m_nTime3));
            list->SetItemText(row, 6, std::to_string(entry->m_nDataOffset));
            list->SetItemText(row, 7, HexPairs(entry->m_attributes.data()));
            list->SetItemText(row, 8, HexPairs(entry->m_checkValue.data()));
        }
        return true;
    } catch (const CExceptionExt& e) {
        ShowError(e);
        return false;
    }
}

// Extracts the selected rows, or everything when no row is selected; cancelling the folder choice
// leaves without touching the container.
void CTrfFileExtPropDlg::ExtractToFolder() {
    CDirDialog browser;
    browser.m_strWindowTitle = Text("DLG_TRF_FILE_EXT_PROP_FILE_SEL_WND_TITLE");
    if (!browser.BrowseForFolder(this)) return;
    const std::string folder = browser.m_strPath;
    auto* list = dynamic_cast<CReportCtrl*>(GetDlgItem(IDC_TRF_FEP_ENTRIES));
    std::vector<int> rows = list ? list->GetSelectedRows() : std::vector<int>{};
    if (rows.size() > kMaxSelectedRows) rows.resize(kMaxSelectedRows);
    try {
        // Each entry name stays inside the folder: the container writes no name that would leave it.
        DWORD count = 0;
        {
            // The enclosing braces end the wait cursor before the message box appears.
            CWaitCursor wait;
            // An empty selection becomes the pattern "*". The other branch can use list unchecked,
            // since rows is only filled when list exists.
            if (rows.empty())
                count = m_container.ExtractFiles("*", folder);
            else
                for (int row : rows) count += m_container.ExtractFiles(list->GetItemText(row, 1), folder);
        }
        AfxMessageBox(FillLanguageText("DLG_TRF_FILE_EXT_PROP_MSG_1", {std::to_string(count), folder}),
                      MB_OK | MB_ICONINFORMATION);
    } catch (const CExceptionExt& e) {
        // Nothing here removes what was written before the exception.
        ShowError(e);
        EndDialog(IDCANCEL);
    }
}

// Extracts one entry into a new folder, looks at its name and first bytes, and only then hands it
// to the desktop. The exceptions thrown inside the try block end up in this method's own handler.
void CTrfFileExtPropDlg::OpenEntry(int row) {
    auto* list = dynamic_cast<CReportCtrl*>(GetDlgItem(IDC_TRF_FEP_ENTRIES));
    if (list == nullptr || row < 0 || row >= list->GetItemCount()) return;
    const std::string name = list->GetItemText(row, 1);
    // The name is appended to the folder path further down, so it is checked before any path is
    // built from it.
    if (!StaysInsideFolder(name)) return;
    try {
        // A fresh folder of this user's alone (0700, made by mkdtemp) inside the user's temporary
        // folder: nobody else can put a file where the opened one is expected, nor read it.
        const auto temp = platform::MapWindowsPath(CEditionDataMgr::GetEditionData().m_strTempDir);
        // A failure to create the folder needs no handling of its own: mkdtemp then fails as well,
        // and that is reported.
        std::error_code ignored;
        if (temp) std::filesystem::create_directories(*temp, ignored);
        if (!temp) ThrowExceptionExt(kErrTrfCopy, name.c_str());
        // mkdtemp replaces the six X in place, so the template must be a modifiable string;
        // afterwards pattern holds the real folder name.
        std::string pattern = (*temp / "kavira-trf-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) ThrowExceptionExt(kErrTrfCopy, name.c_str());
        m_strOpenFolder = pattern;
        // mkdtemp works on a Linux path while the container is given a Windows one, so the folder
        // is converted here and the extracted file's path is mapped back below.
        const auto windowsFolder = platform::ToWindowsPath(pattern);
        if (!windowsFolder || m_container.ExtractFiles(name, *windowsFolder) == 0)
            ThrowExceptionExt(kErrTrfCopy, name.c_str());
        const auto file = platform::MapWindowsPath(*windowsFolder + "\\" + name);
        // Four bytes cover the longest signature IsProgramFile knows. The string is cut to what
        // was really read, so a two-byte file is compared as two bytes, without padding.
        std::string head(4, '\0');
        if (file) {
            std::ifstream in(*file, std::ios::binary);
            in.read(head.data(), static_cast<std::streamsize>(head.size()));
            head.resize(static_cast<std::size_t>(in.gcount()));
        }
        // A file whose path cannot be mapped is treated like a program: the user gets the message
        // and nothing is opened.
        if (!file || IsProgramFile(name, head)) {
            AfxMessageBox(FillLanguageText("DLG_TRF_FILE_EXT_PROP_MSG_2", {name}), MB_OK | MB_ICONWARNING);
            return;
        }
        OpenForUser(file->string());
    } catch (const CExceptionExt& e) {
        ShowError(e);
        EndDialog(IDCANCEL);
    }
}

BOOL CTrfFileExtPropDlg::OnCommand(int id) {
    // OK is not passed to the base class, so the dialog stays open and further entries can be
    // extracted.
    if (id == IDOK) {
        ExtractToFolder();
        return TRUE;
    }
    if (id == IDCANCEL) m_container.Close();
    return CDialog::OnCommand(id);
}

BOOL CTrfFileExtPropDlg::OnNotify(int id, UINT code) {
    if (id != IDC_TRF_FEP_ENTRIES || code != NM_DBLCLK) return FALSE;
    if (auto* list = dynamic_cast<CReportCtrl*>(GetDlgItem(IDC_TRF_FEP_ENTRIES))) OpenEntry(list->GetCurrentRow());
    return TRUE;
}
