/*
 * Lets the user choose a reader for each CT port and writes the choice only on request. FillBoxes
 * loads the stored assignment into the boxes, a selection merely sets m_bChanged, and Apply or
 * Defaults changes the ports and fills the boxes again. The links and the hidden buttons reach
 * these two through messages the page sends to itself, while leaving the page with changes calls
 * Apply directly after a question. The box's item data carries the reader's id, with kNoAssignment
 * for none, from filling to writing.
 */
#include "devcenter/pages/prop_page_port.h"


#include "common/system/edition_data_mgr.h"
#include "devcenter/pictures/link_cursor.h"
#include "devcenter/shell/lang_text.h"
#include "devcenter/shell/main_window_size.h"
#include "platform/ui/combo_box.h"
#include "platform/ui/label.h"
#include "platform/ui/message_box.h"

namespace {

// "DLG_PP_PORT_MSG_1" with the reader's name in place of its one "%s".
std::string UnassignedReaderQuestion(const std::string& name) {
    const std::string format = Text("DLG_PP_PORT_MSG_1");
    const auto at = format.find("%s");
    // The name is joined in as plain text, so a percent sign in it does no harm. With "Skip %s
    // now?" the mark is at 5: the first 5 characters, the name, then the text from 7 on. A text
    // without the mark is returned unchanged.
    return at == std::string::npos ? format : format.substr(0, at) + name + format.substr(at + 2);
}

DialogTemplate PortTemplate() {
    DialogTemplate t{IDD_PP_PORT, "", kPageCx, kPageCy, {}};
    t.controls.push_back({ControlKind::Painted, IDC_PORT_LOGO, "", 7, 7, 55, 64});
    t.controls.push_back({ControlKind::Label, IDC_PORT_LAB_1, "", 70, 8, 252, 20});
    // The control ids must run on without gaps, as the page reaches them as first id plus n. For n
    // = 3 the box is 1067 at y = 94 and its label 1188 at y = 96.
    for (int n = 0; n < CPropPagePort::kPorts; ++n) {
        t.controls.push_back({ControlKind::Label, IDC_PORT_LAB_PORT_1 + n, "", 70, 36 + 20 * n, 60, 10});
        t.controls.push_back({ControlKind::DropDownList, IDC_PORT_BOX_1 + n, "", 134, 34 + 20 * n, 188, 100});
    }
    t.controls.push_back({ControlKind::Label, IDC_PORT_LAB_2, "", 70, 120, 252, 30});
    t.controls.push_back({ControlKind::Label, IDC_PORT_DEFAULTS, "", 70, 156, 120, 10});
    t.controls.push_back({ControlKind::Label, IDC_PORT_APPLY, "", 200, 156, 120, 10});
    t.controls.push_back({ControlKind::PushButton, IDC_PORT_APPLY_BUTTON, "", 200, 200, 50, 14, kStyleHidden});
    t.controls.push_back({ControlKind::PushButton, IDC_PORT_DEFAULTS_BUTTON, "", 260, 200, 50, 14, kStyleHidden});
    return t;
}

}  // namespace

CPropPagePort::CPropPagePort() : CPropertyPage(PortTemplate()) {}

BOOL CPropPagePort::OnInitDialog() {
    CPropertyPage::OnInitDialog();
    m_logo.SubclassDlgItem(IDC_PORT_LOGO, this);
    m_logo.LoadDib(CEditionDataMgr::GetInstallPath("dm_logo.bmp"));
    return TRUE;
}

bool CPropPagePort::MayWrite() const { return CEditionDataMgr::IsHklmWritable() != FALSE; }

BOOL CPropPagePort::OnSetActive() {
    SetDlgItemText(IDC_PORT_LAB_1, Text("DLG_PP_PORT_LAB_1"));
    SetDlgItemText(IDC_PORT_LAB_2, Text("DLG_PP_PORT_LAB_2"));
    // The port labels use the text numbers after the two general ones: ports 1 to 4 take
    // DLG_PP_PORT_LAB_3 to DLG_PP_PORT_LAB_6.
    for (int n = 0; n < kPorts; ++n)
        SetDlgItemText(IDC_PORT_LAB_PORT_1 + n, Text("DLG_PP_PORT_LAB_" + std::to_string(3 + n)));
    SetDlgItemText(IDC_PORT_DEFAULTS, Text("DLG_PP_PORT_BUT_STD"));
    SetDlgItemText(IDC_PORT_APPLY, Text("DLG_PP_PORT_BUT_APPLY"));
    FillBoxes();
    // The boxes now match the stored ports, so leaving at once asks nothing.
    m_bChanged = false;
    return CPropertyPage::OnSetActive();
}

void CPropPagePort::FillBoxes() {
    m_ports.LoadPorts();
    const bool rights = MayWrite();
    for (int n = 0; n < kPorts; ++n) {
        auto* box = dynamic_cast<CComboBox*>(GetDlgItem(IDC_PORT_BOX_1 + n));
        box->ResetContent();
        box->SetItemData(box->AddString(Text("DLG_PP_PORT_NO_ASSIGNMENT")), kNoAssignment);
        // Ports count from 1, boxes from 0.
        const ReaderId assigned = m_ports.GetSlot(n + 1);
        // Entry 0 is the "no assignment" entry added first. It stays selected when the port has no
        // reader or its reader is not among the existing ones.
        int selected = 0;
        // Reader ids run from 0 to 50; 51 is kNoAssignment and must stay outside this range, or a
        // reader would be taken for an empty port.
        for (int id = 0; id < static_cast<int>(kNoAssignment); ++id) {
            const auto reader = static_cast<ReaderId>(id);
            if (!CReaderPortMgr::ReaderExists(reader)) continue;
            const int item = box->AddString(
                CReaderPortMgr::GetDisplayName(reader, CReaderPortMgr::GetModelClass(reader)));
            box->SetItemData(item, static_cast<DWORD_PTR>(id));
            if (reader == assigned) selected = item;
        }
        box->SetCurSel(selected);
        box->EnableWindow(rights);
    }
    // Without rights both are no links, and their tool tip says why.
    const struct {
        int id;
        const char* toolTip;
    } links[] = {{IDC_PORT_DEFAULTS, "DLG_PP_PORT_BUT_STD_TOOLTIP"}, {IDC_PORT_APPLY, "DLG_PP_PORT_BUT_APPLY_TOOLTIP"}};
    for (const auto& link : links)
        if (auto* label = dynamic_cast<CLabel*>(GetDlgItem(link.id)))
            label->SetLink(rights, rights)
                .SetLinkCursor(rights ? HyperlinkCursor() : LoadLinkCursor(IDC_CURSOR_NO_LINK))
                .SetToolTip(Text(rights ? link.toolTip : "ERR_BUT_NO_RIGHTS_TOOLTIP"));
}

void CPropPagePort::OnSelChange(int id) {
    if (id >= IDC_PORT_BOX_1 && id < IDC_PORT_BOX_1 + kPorts) {
        // Set on any selection, even one that returns a box to its stored reader; the flag does
        // not compare values.
        m_bChanged = true;
        return;
    }
    CPropertyPage::OnSelChange(id);
}

void CPropPagePort::Apply() {
    // The links are no links without rights; the writing checks again, as the machine may have
    // changed since the page was filled.
    if (!MayWrite()) return;
    std::array<DWORD, kPorts> chosen{};
    for (int n = 0; n < kPorts; ++n) {
        auto* box = dynamic_cast<CComboBox*>(GetDlgItem(IDC_PORT_BOX_1 + n));
        const int item = box->GetCurSel();
        // A box without a selection counts as "no assignment", so chosen holds a usable value for
        // each port.
        chosen[static_cast<std::size_t>(n)] = item < 0 ? kNoAssignment : static_cast<DWORD>(box->GetItemData(item));
    }
    bool cancelled = false;
    // Looks for existing readers that no box has chosen. With readers 3 and 7 present and the
    // boxes at 3, 51, 51, 51, only 7 is asked about.
    for (int id = 0; id < static_cast<int>(kNoAssignment); ++id) {
        const auto reader = static_cast<ReaderId>(id);
        if (!CReaderPortMgr::ReaderExists(reader)) continue;
        bool selected = false;
        for (const DWORD c : chosen) selected = selected || c == static_cast<DWORD>(id);
        if (selected) continue;
        // Every reader left without a port is asked about, even after a No.
        if (AfxMessageBox(UnassignedReaderQuestion(CReaderPortMgr::GetDefaultDisplayName(reader)),
                          MB_YESNO | MB_ICONERROR) != IDYES)
            cancelled = true;
    }
    // One No is enough to keep all ports as they were; a partial assignment is not written.
    if (!cancelled)
        for (int n = 0; n < kPorts; ++n)
            m_ports.SetPort(n + 1, static_cast<ReaderId>(chosen[static_cast<std::size_t>(n)]));
    // Loads the stored ports again in either case, so after a No the user's selections in the
    // boxes are gone.
    FillBoxes();
    m_bChanged = false;
}

void CPropPagePort::Defaults() {
    if (!MayWrite()) return;
    m_ports.AssignPortsAutomatically();
    // Reloads the ports, which also drops selections that were not applied.
    FillBoxes();
    m_bChanged = false;
}

BOOL CPropPagePort::OnKillActive() {
    if (m_bChanged && AfxMessageBox(Text("DLG_PP_PORT_MSG_2"), MB_YESNO | MB_ICONQUESTION) == IDYES) Apply();
    // Cleared whatever the answer. After a No the unapplied selections remain in the boxes only
    // until OnSetActive fills them again, and a No inside Apply does not keep the user on the
    // page.
    m_bChanged = false;
    return CPropertyPage::OnKillActive();
}

BOOL CPropPagePort::OnCommand(int id) {
    switch (id) {
        case IDC_PORT_DEFAULTS:
        case IDC_PORT_DEFAULTS_BUTTON:
            // SendMessage returns after WindowProc has run Defaults, so the boxes are already
            // refilled when the command is reported as handled.
            SendMessage(WM_PORT_DEFAULTS);
            return TRUE;
        case IDC_PORT_APPLY:
        case IDC_PORT_APPLY_BUTTON:
            SendMessage(WM_PORT_APPLY);
            return TRUE;
        default:
            return CPropertyPage::OnCommand(id);
    }
}

LRESULT CPropPagePort::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_PORT_DEFAULTS) {
        Defaults();
        return 0;
    }
    if (message == WM_PORT_APPLY) {
        Apply();
        return 0;
    }
    return CPropertyPage::WindowProc(message, wParam, lParam);
}
