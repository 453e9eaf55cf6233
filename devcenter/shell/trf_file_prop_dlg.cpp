/*
 * Shows the descriptor of one transfer file as name and value rows, with its description in a
 * separate field. OnInitDialog reads the extended-view setting first, because Fill uses it to
 * decide which rows to add. Fill opens the file with a container of its own and closes it again,
 * so the content dialog started from the button opens the file anew by its path. If Fill fails it
 * reports the error itself and the dialog ends.
 */
#include "devcenter/shell/trf_file_prop_dlg.h"

#include <cstdio>
#include <ctime>

#include "common/data/exception_ext.h"
#include "common/system/edition_data_mgr.h"
#include "common/system/registry_values.h"
#include "devcenter/shell/lang_text.h"
#include "devcenter/shell/trf_dialog_text.h"
#include "devcenter/shell/trf_file_ext_prop_dlg.h"
#include "devcenter/updates/transfer/transfer_file_container.h"
#include "devcenter/updates/transfer/transfer_file_error_text.h"
#include "devcenter/updates/software/update_list.h"
#include "platform/ui/message_box.h"
#include "platform/ui/report_ctrl.h"

namespace {

// The format must hold exactly one int conversion; a result longer than 63 characters is cut off.
std::string Format(const char* format, int value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

}  // namespace

CTrfFilePropDlg::CTrfFilePropDlg(std::string path)
    : CDialog({IDD_TRF_FILE_PROP,
               "",
               262,
               229,
               {
                   {ControlKind::GroupBox, IDC_TRF_FP_PROPERTIES_GROUP, "", 7, 7, 248, 130},
                   {ControlKind::ReportList, IDC_TRF_FP_PROPERTIES, "", 14, 19, 234, 111},
                   {ControlKind::GroupBox, IDC_TRF_FP_DESCRIPTION_GROUP, "", 7, 141, 248, 60},
                   {ControlKind::Edit, IDC_TRF_FP_DESCRIPTION, "", 14, 153, 234, 41,
                    kStyleMultiLine | kStyleReadOnly | kStyleWordWrap},
                   {ControlKind::PushButton, IDC_TRF_FP_FILE_INFO, "", 7, 208, 80, 14},
                   {ControlKind::DefPushButton, IDOK, "", 205, 208, 50, 14},
               }}),
      m_strPath(std::move(path)) {}

BOOL CTrfFilePropDlg::OnInitDialog() {
    SetWindowText(Text("DLG_TRF_FP_WND_TITEL"));
    SetDlgItemText(IDC_TRF_FP_PROPERTIES_GROUP, Text("DLG_TRF_FP_LAB_1"));
    SetDlgItemText(IDC_TRF_FP_DESCRIPTION_GROUP, Text("DLG_TRF_FP_LAB_2"));
    SetDlgItemText(IDOK, Text("DLG_TRF_FP_BUT_OK"));
    SetDlgItemText(IDC_TRF_FP_FILE_INFO, Text("DLG_TRF_FP_BUT_FILE_INFO"));
    if (auto* list = dynamic_cast<CReportCtrl*>(GetDlgItem(IDC_TRF_FP_PROPERTIES))) {
        // Three columns, 0 to 2; Fill puts the field's name in column 1 and its value in column 2.
        InsertKeyedColumns(*list, "DLG_TRF_FP_COL_NAME_", "DLG_TRF_FP_COL_SIZE_", 0, 2);
        list->SetEmptyText("Keine Eigenschaften");
    }
    // Only the value 1 switches the extended view on; a missing value reads as 0. This must be
    // settled before Fill runs.
    m_bExtended = registry_values::GetDword(registry_values::Root::Machine, CEditionDataMgr::kProductKey, "ExtTrf",
                                            0) == 1;
    if (!m_bExtended) {
        // The button is the way from here to the content dialog, so hiding it leaves the plain
        // view without the entry list.
        if (CWnd* button = GetDlgItem(IDC_TRF_FP_FILE_INFO)) button->ShowWindow(SW_HIDE);
    }
    if (!Fill()) EndDialog(IDCANCEL);
    return TRUE;
}

// Reads everything in one pass: checksum, container, descriptor, then the rows in display order. A
// CExceptionExt from any of these steps leads to one message and a false result.
bool CTrfFilePropDlg::Fill() {
    auto* list = dynamic_cast<CReportCtrl*>(GetDlgItem(IDC_TRF_FP_PROPERTIES));
    try {
        const std::string crc = ComputeFileCrc32(m_strPath);
        CTransferFileContainer container;
        container.Open(m_strPath, TRUE);
        CTransferFileHeader descriptor;
        container.GetDescriptor(descriptor);
        SetDlgItemText(IDC_TRF_FP_DESCRIPTION, descriptor.m_strDescription);
        int row = 0;
        // Appends one row and advances the captured counter, so rows left out in the plain view
        // leave no gap. Without the list control it does nothing, and the description is still
        // set.
        auto add = [&](const char* key, const std::string& value) {
            if (list == nullptr) return;
            list->InsertItem(row, "");
            list->SetItemText(row, 1, Text(key));
            list->SetItemText(row, 2, value);
            ++row;
        };
        add("DLG_TRF_FP_ANAME_FILENAME", m_strPath);
        add("DLG_TRF_FP_ANAME_TITLE", descriptor.m_strTitle);
        add("DLG_TRF_FP_ANAME_AUTHOR", descriptor.m_strAuthor);
        add("DLG_TRF_FP_ANAME_CREATED", UtcText(descriptor.m_nCreationTime));
        add("DLG_TRF_FP_ANAME_SIZE", std::to_string(container.GetImageSize()) + " Bytes");
        if (m_bExtended) {
            add("DLG_TRF_FP_ANAME_MAGIC", HexPairs(descriptor.m_magic.data()));
            // HexPairs reads four bytes, so the checksum string must hold at least four raw bytes,
            // not hex text.
            add("DLG_TRF_FP_ANAME_CRC", HexPairs(reinterpret_cast<const BYTE*>(crc.data())));
            add("DLG_TRF_FP_ANAME_FILE_COUNT", Format("%d", static_cast<int>(container.GetEntryCount())));
        }
        add("DLG_TRF_FP_ANAME_COMPRESSED", Text(container.IsCompressed() ? "DLG_TRF_FP_ATTRIB_COMPRESSED_HIGH"
                                                                         : "DLG_TRF_FP_ATTRIB_COMPRESSED_NONE"));
        char ratio[32];
        // Shows the share saved, not the ratio itself: a ratio of 0.25 gives (1.0 - 0.25) * 100
        // and prints "75.00 %".
        std::snprintf(ratio, sizeof ratio, "%.02f %%", (1.0 - container.GetCompressionRatio()) * 100.0);
        add("DLG_TRF_FP_ANAME_RATIO", ratio);
        // Algorithm 0 has a text of its own; any other value is shown as its number.
        add("DLG_TRF_FP_ANAME_CRYPTED",
            descriptor.m_nAlgorithm == 0
                ? Text("DLG_TRF_FP_ATTRIB_STD_ALGO")
                : FillLanguageText("DLG_TRF_FP_ATTRIB_TYPE", {std::to_string(descriptor.m_nAlgorithm)}));
        const DWORD fileClass = descriptor.m_nClass;
        // Classes 0 and 1 have names, while a class of 2 or more appears as a number in the
        // "other" text.
        add("DLG_TRF_FP_ANAME_CLASS",
            fileClass == 0   ? Text("DLG_TRF_FP_ATTRIB_CLASS_NORMAL")
            : fileClass == 1 ? Text("DLG_TRF_FP_ATTRIB_CLASS_SETUP")
                             : FillLanguageText("DLG_TRF_FP_ATTRIB_CLASS_OTHER", {std::to_string(fileClass)}));
        const DWORD type = descriptor.m_nType;
        // The type is named only within class 1, where 0 is a script and 1 a setup. Class 0 with
        // type 0 therefore falls through to the "other" text with the number 0.
        add("DLG_TRF_FP_ANAME_TYPE",
            fileClass == 1 && type == 0   ? Text("DLG_TRF_FP_ATTRIB_TYPE_SCRIPT")
            : fileClass == 1 && type == 1 ? Text("DLG_TRF_FP_ATTRIB_TYPE_SETUP")
                                          : FillLanguageText("DLG_TRF_FP_ATTRIB_TYPE_OTHER", {std::to_string(type)}));
        add("DLG_TRF_FP_ANAME_HV1", Format("%d", descriptor.m_nVersionMajor));
        add("DLG_TRF_FP_ANAME_HV2", Format("%d", descriptor.m_nVersionMinor));
        container.Close();
        return true;
    } catch (const CExceptionExt& e) {
        char text[1024];
        // The language text serves as the printf format here, so each translation must keep a
        // conversion for the code followed by one for the string. A text beyond 1023 characters is
        // cut.
        std::snprintf(text, sizeof text, Text("ERR_MSG_0").c_str(), e.GetCode(), GetTransferFileErrorText(e).c_str());
        AfxMessageBox(text, MB_OK | MB_ICONERROR);
        return false;
    }
}

BOOL CTrfFilePropDlg::OnCommand(int id) {
    if (id == IDC_TRF_FP_FILE_INFO) {
        // Runs modally on top of this dialog, which is still there with its rows when the content
        // dialog ends.
        CTrfFileExtPropDlg content(m_strPath);
        content.DoModal();
        return TRUE;
    }
    return CDialog::OnCommand(id);
}
