/*
 * Shows the port assignments of the USB reader driver as a list that is rebuilt from the registry
 * at opening, on a timer, on the Refresh button and after a change. The dialog keeps no state of
 * its own besides m_registry, whose two lists are replaced at each load, so what is on screen is
 * the last registry read and not the user's last click. Changes go through MayChange first, then
 * to the registry, then back to the screen through Refresh.
 */
#include "devcenter/shell/fixed_usb_port_dlg.h"

#include <cstdio>

#include "devcenter/shell/lang_text.h"
#include "platform/base/text_case.h"
#include "platform/base/user_identity.h"
#include "platform/ui/button.h"
#include "platform/ui/message_box.h"
#include "platform/ui/report_ctrl.h"

namespace {

constexpr UINT_PTR kRefreshTimer = 1;
// In milliseconds: the registry is read again every 2.5 seconds, so a number the driver stores
// while the dialog is open appears without a click.
constexpr UINT kRefreshMs = 2500;
constexpr const char* kPermanent = "Permanent";
constexpr const char* kTitle = "Kavira";

}  // namespace

BOOL CRegSer::Load() {
    m_names.clear();
    m_ports.clear();
    return Enumerate(kParametersKey, 1);
}

DWORD CRegSer::GetPermanent() {
    DWORD permanent = 0;
    ReadDword(kParametersKey, kPermanent, permanent);
    return permanent;
}

// Appends to both lists in each accepted call, which keeps index i of m_names and m_ports on the
// same registry value. A DWORD 3 becomes "3", a text value becomes "-1".
BOOL CRegSer::OnValue(const char* /*keyPath*/, const char* valueName, const CRegistryValue& value, int depth) {
    if (depth != 0) return TRUE;
    DWORD number = 0;
    const int port = value.GetDword(number) ? static_cast<int>(number) : -1;
    m_names.emplace_back(valueName);
    m_ports.push_back(std::to_string(port));
    return TRUE;
}

CTpxFixedUsbPortDlg::CTpxFixedUsbPortDlg()
    : CDialog({IDD_FIXED_USB_PORT,
               "Kavira USB fixed Port assignment",
               310,
               196,
               {
                   {ControlKind::ReportList, IDC_FU_LIST, "", 7, 7, 296, 140},
                   {ControlKind::CheckBox, IDC_FU_PERMANENT, "Keep the port assignments permanently", 7, 153, 296, 12},
                   {ControlKind::PushButton, IDC_FU_DELETE, "Delete Port Assignments", 7, 175, 100, 14},
                   {ControlKind::PushButton, IDC_FU_REFRESH, "Refresh", 112, 175, 60, 14},
                   {ControlKind::DefPushButton, IDOK, "OK", 253, 175, 50, 14},
               }}) {}

BOOL CTpxFixedUsbPortDlg::OnInitDialog() {
    if (auto* list = dynamic_cast<CReportCtrl*>(GetDlgItem(IDC_FU_LIST))) {
        // The reader picture of each row stands in the first, untitled column.
        list->SetImageList({ReportImage::Drive});
        list->InsertColumn(0, "", LVCFMT_LEFT, 30);
        list->InsertColumn(1, "Port", LVCFMT_LEFT, 60);
        list->InsertColumn(2, "Reader ID", LVCFMT_LEFT, 350);
        list->SetEmptyText("No assignments defined");
    }
    // Filled once by hand, because the first timer tick comes only after kRefreshMs.
    Refresh();
    SetTimer(kRefreshTimer, kRefreshMs);
    return TRUE;
}

void CTpxFixedUsbPortDlg::Refresh() {
    auto* list = dynamic_cast<CReportCtrl*>(GetDlgItem(IDC_FU_LIST));
    if (list == nullptr) return;
    list->DeleteAllItems();
    m_registry.Load();
    for (std::size_t i = 0; i < m_registry.m_names.size(); ++i) {
        std::string name = m_registry.m_names[i];
        // "Permanent" lies among the assignments in the same key but is a setting; the check box
        // shows it instead.
        if (platform::EqualNoCase(name, kPermanent)) continue;
        // Changes a copy for display: "A&B" is listed as "A#B", while m_names keeps the registry's
        // spelling.
        for (char& c : name)
            if (c == '&') c = '#';
        // The row can differ from i, since "Permanent" takes no row: if it is value 0, value 1
        // lands in row 0.
        const int row = list->InsertItem(list->GetItemCount(), "");
        list->SetItemImage(row, 0, 0);
        list->SetItemText(row, 1, m_registry.m_ports[i]);
        list->SetItemText(row, 2, name);
    }
    CheckDlgButton(IDC_FU_PERMANENT, m_registry.GetPermanent() != 0 ? BST_CHECKED : BST_UNCHECKED);
}

bool CTpxFixedUsbPortDlg::MayChange() {
    if (platform::IsPrivilegedUser(platform::CurrentUserId())) return true;
    MessageBox(Text("ERR_FU_NOT_PRIVILEGED"), kTitle, MB_OK | MB_ICONERROR);
    return false;
}

BOOL CTpxFixedUsbPortDlg::OnCommand(int id) {
    switch (id) {
    case IDC_FU_PERMANENT:
        if (MayChange()) {
            const DWORD permanent = IsDlgButtonChecked(IDC_FU_PERMANENT) == BST_CHECKED ? 1 : 0;
            m_registry.WriteDword(CRegSer::kParametersKey, kPermanent, &permanent);
        }
        // The box shows what the driver will read.
        Refresh();
        return TRUE;
    case IDC_FU_DELETE:
        // DeleteAssignments does not check the user itself, so the check has to stay in front of
        // the call.
        if (MayChange()) DeleteAssignments();
        return TRUE;
    case IDC_FU_REFRESH:
        Refresh();
        return TRUE;
    default:
        return CDialog::OnCommand(id);
    }
}

void CTpxFixedUsbPortDlg::DeleteAssignments() {
    if (MessageBox("Please unplug all readers now and press OK", kTitle, MB_OKCANCEL | MB_ICONQUESTION) != IDOK)
        return;
    // Read before the delete, which takes "Permanent" away with the rest of the key; writing it
    // back afterwards lets the user's choice outlive the assignments.
    const DWORD permanent = m_registry.GetPermanent();
    m_registry.DeleteEntry(CRegSer::kParametersKey);
    m_registry.WriteDword(CRegSer::kParametersKey, kPermanent, &permanent);
    Refresh();
    MessageBox("Now you can plug the USB readers in the desired sequence.\n"
               "Please wait apx. 5 seconds between plugging each reader.",
               kTitle, MB_OK | MB_ICONINFORMATION);
}

void CTpxFixedUsbPortDlg::OnTimer(UINT_PTR id) {
    if (id != kRefreshTimer) return CDialog::OnTimer(id);
    Refresh();
}
