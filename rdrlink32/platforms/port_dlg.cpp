/*
 * Builds the dialog from a template in code, shows which reader sits on each of four ports, and
 * writes the user's choice back through one CReaderPortMgr object. At the start the privilege is
 * settled first, then the texts, then any automatic assignment, and only then are the boxes
 * filled, so they show what the manager holds. Each list entry carries its ReaderId as item data,
 * and OnOK reads that back, never the text. The defaults button writes at once, while choices in
 * the boxes wait for OK.
 */
#include "rdrlink32/platforms/port_dlg.h"

#include <string>

#include "common/system/su_lang_mgr.h"
#include "platform/base/user_identity.h"
#include "platform/ui/message_box.h"

namespace {

// Must equal the length of m_boxes, which the header gives as a plain 4. The control IDs set a
// limit too: a fifth port label would get 8027 + 4 = 8031, which is IDC_NO_RIGHTS.
constexpr int kPorts = 4;

// Dialog 8010 with its built-in (German) texts; the language file replaces them at the start.
DialogTemplate PortTemplate() {
    DialogTemplate t{CPortDlg::IDD, "Schnittstellen Zuweisung ", 284, 231, {}, 0};
    auto& c = t.controls;
    c.push_back({ControlKind::GroupBox, 8022, "Beschreibung", 7, 5, 270, 84});
    c.push_back({ControlKind::Static, 8023, "Sie haben einen oder mehrere Kavira Chipkartenleser installiert. ", 15,
                 17, 254, 18});
    c.push_back({ControlKind::Static, 8024,
                 "Damit Anwendungen den Chipkartenleser unterscheiden k\xf6nnen mu\xdf jedem Chipkartenleser eine "
                 "Schnittstelle zugewiesen werden. ",
                 15, 37, 254, 26});
    c.push_back({ControlKind::Static, 8025,
                 "Sie k\xf6nnen diese Zuordnung jederzeit im Kavira Ger\xe4temanager \xe4ndern.", 15, 65, 254, 18});
    c.push_back({ControlKind::GroupBox, 8026, "Schnittstellenzuweisung", 7, 93, 270, 110});
    for (int port = 0; port < kPorts; ++port) {
        // Rows are 20 units apart: the fourth (port = 3) has its list at y = 167 and its label at
        // 169, with IDs 8020 and 8030.
        const int y = 107 + port * 20;
        c.push_back({ControlKind::Static, 8027 + port, "Port " + std::to_string(port + 1) + ":", 15, y + 2, 40, 10});
        c.push_back({ControlKind::DropDownList, CPortDlg::IDC_PORT1 + port, "", 58, y, 211, 80});
    }
    c.push_back({ControlKind::Static, CPortDlg::IDC_NO_RIGHTS,
                 "Nur ein Administrator kann die Zuweisung der Schnittstellen \xe4ndern.", 15, 187, 254, 12,
                 kStyleHidden});
    c.push_back({ControlKind::PushButton, CPortDlg::IDC_DEFAULTS, "&Standardwerte", 7, 210, 70, 14});
    c.push_back({ControlKind::DefPushButton, IDOK, "OK", 167, 210, 50, 14});
    c.push_back({ControlKind::PushButton, IDCANCEL, "Abbrechen", 227, 210, 50, 14});
    return t;
}

std::string Text(const char* key) { return GetLanguageManager().GetText(key); }

}  // namespace

CPortDlg::CPortDlg(CWnd* parent) : CDialog(PortTemplate(), parent) {}

BOOL CPortDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    // Done before the early return below, because OnOK goes through these pointers even when the
    // texts are missing.
    for (int port = 0; port < kPorts; ++port)
        m_boxes[port] = dynamic_cast<CComboBox*>(GetDlgItem(IDC_PORT1 + port));
    // Who may not change the machine's settings sees the assignment as it is, and why it stays.
    m_privileged = platform::IsPrivilegedUser(platform::CurrentUserId());
    if (!m_privileged) {
        for (CComboBox* box : m_boxes) box->EnableWindow(FALSE);
        GetDlgItem(IDC_DEFAULTS)->EnableWindow(FALSE);
        GetDlgItem(IDC_NO_RIGHTS)->ShowWindow(SW_SHOW);
    }
    // Without the language file the dialog keeps its built-in texts and empty boxes.
    if (!StartLanguageManager()) return TRUE;
    SetTexts();
    if (m_privileged) {
        // One assigned port is enough to keep the stored assignment; only four empty ports bring
        // the automatic one.
        bool none = true;
        for (int port = 1; port <= kPorts; ++port)
            if (m_ports.GetReaderOfPort(static_cast<CtPortNumber>(port)) != eReaderTypeNone) none = false;
        if (none) m_ports.AssignPortsAutomatically();
    }
    int readers = 0;
    for (ReaderId id = eReaderTypeKb; id < eReaderTypeNone; ++id)
        if (CReaderPortMgr::ReaderExists(id)) ++readers;
    if (m_privileged) m_ports.AssignMissingPorts();
    // Comes after the last change to m_ports and before the OnOK below, which stores what the
    // boxes say.
    FillBoxes();
    // One reader leaves nothing to choose: stored as it is, and closed at once.
    if (m_privileged && readers == 1) OnOK();
    return TRUE;
}

void CPortDlg::SetTexts() {
    SetWindowText(Text("DLG_PORT_WND_TITLE"));
    // The IDs have to match PortTemplate. OK and Cancel have no entry here, so they keep their
    // built-in texts.
    static const struct {
        int id;
        const char* key;
    } texts[] = {
        {8022, "DLG_PORT_LAB_1"}, {8023, "DLG_PORT_LAB_2"}, {8024, "DLG_PORT_LAB_3"},
        {8025, "DLG_PORT_LAB_4"}, {8026, "DLG_PORT_LAB_5"}, {8027, "DLG_PORT_LAB_6"},
        {8028, "DLG_PORT_LAB_7"}, {8029, "DLG_PORT_LAB_8"}, {8030, "DLG_PORT_LAB_9"},
        {IDC_DEFAULTS, "DLG_PORT_BUT_STANDARD"}, {IDC_NO_RIGHTS, "DLG_PORT_NO_RIGHTS"},
    };
    for (const auto& t : texts) SetDlgItemText(t.id, Text(t.key));
}

void CPortDlg::FillBoxes() {
    for (int port = 1; port <= kPorts; ++port) FillBox(port);
}

// Takes the port number from 1, while m_boxes counts from 0.
void CPortDlg::FillBox(int port) {
    CComboBox* box = m_boxes[port - 1];
    box->ResetContent();
    box->SetItemData(box->AddString(Text("DLG_PORT_NO_ASSIGNMENT")), eReaderTypeNone);
    const ReaderId assigned = m_ports.GetReaderOfPort(static_cast<CtPortNumber>(port));
    // Entry 0 is "no assignment"; it stays selected when the port has no reader or its reader is
    // not among those listed.
    int selected = 0;
    for (ReaderId id = eReaderTypeKb; id < eReaderTypeNone; ++id) {
        if (!CReaderPortMgr::ReaderExists(id)) continue;
        const int index = box->AddString(CReaderPortMgr::GetDefaultDisplayName(id));
        box->SetItemData(index, static_cast<DWORD_PTR>(id));
        if (id == assigned) selected = index;
    }
    box->SetCurSel(selected);
}

BOOL CPortDlg::OnCommand(int id) {
    if (id == IDC_DEFAULTS) {
        OnDefaults();
        return TRUE;
    }
    return CDialog::OnCommand(id);
}

void CPortDlg::OnDefaults() {
    // Holds the rule here too, not just through the disabled button.
    if (!m_privileged) return;
    m_ports.AssignPortsAutomatically();
    // Refilling drops choices made in the boxes but not yet confirmed with OK.
    FillBoxes();
}

// Writes the ports one by one; a failed write is reported, and the remaining ports are still
// tried. The dialog closes with IDOK in any case, so a caller learns of a failure only from
// Stored(). If every box is skipped, nothing has failed and Stored() is true.
void CPortDlg::OnOK() {
    if (m_privileged) {
        bool failed = false;
        for (int port = 1; port <= kPorts; ++port) {
            CComboBox* box = m_boxes[port - 1];
            // A box with nothing chosen (no language file, so no entries) leaves its port as it is.
            const int selected = box->GetCurSel();
            if (selected == CB_ERR) continue;
            const auto id = static_cast<ReaderId>(box->GetItemData(selected));
            if (!m_ports.SetPort(port, id)) {
                failed = true;
                // The text names the port where it says "%d" (the text is data: no format).
                std::string text = Text("DLG_PORT_WRITE_FAILED");
                const auto at = text.find("%d");
                if (at != std::string::npos) text.replace(at, 2, std::to_string(port));
                AfxMessageBox(text, MB_OK | MB_ICONSTOP);
            }
        }
        m_stored = !failed;
    }
    EndDialog(IDOK);
}
