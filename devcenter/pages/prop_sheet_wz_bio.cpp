/*
 * Leads the user through choosing a fingerprint reader, starting the enrolment on it and
 * finishing. Both pages work on one CT-API object owned by the sheet, and the sheet's held flag
 * tells whether there is a reader to release. On page 1 a choice records the port and starts a
 * timer; the timer opens the reader and sends the command, and a failure raised as CExceptionExt
 * closes it and starts the timer again. Next is offered after a successful attempt, so page 2 is
 * entered with the reader still held. Finish, the end of the modal loop and the destructor release
 * it through the same call.
 */
#include "devcenter/pages/prop_sheet_wz_bio.h"

#include <cstdio>

#include "common/cardaccess/reader_port_mgr.h"
#include "common/data/apdu.h"
#include "common/data/exception_ext.h"
#include "devcenter/pictures/link_cursor.h"
#include "devcenter/shell/lang_text.h"
#include "devcenter/updates/desktop_open.h"
#include "platform/ui/combo_box.h"
#include "platform/ui/label.h"
#include "platform/ui/messages.h"
#include "platform/ui/picture.h"
#include "platform/ui/static_ctrl.h"

namespace {

// The status icons: a green tick for a reader ready for enrolment, a red cross for an error.
const char* const kOkIcon[] = {
    "16 16 2 1", "  c None", "x c #1E8C1E",
    "                ", "                ", "             xx ", "            xxx ",
    "           xxx  ", "          xxx   ", "         xxx    ", " xx     xxx     ",
    " xxx   xxx      ", "  xxx xxx       ", "   xxxxx        ", "    xxx         ",
    "     x          ", "                ", "                ", "                ",
};
const char* const kErrorIcon[] = {
    "16 16 2 1", "  c None", "x c #C81E1E",
    "                ", "  xx        xx  ", "  xxx      xxx  ", "   xxx    xxx   ",
    "    xxx  xxx    ", "     xxxxxx     ", "      xxxx      ", "      xxxx      ",
    "     xxxxxx     ", "    xxx  xxx    ", "   xxx    xxx   ", "  xxx      xxx  ",
    "  xx        xx  ", "                ", "                ", "                ",
};

// The text behind the key is itself the format string, so a translation may hold at most one
// conversion, and that one for an unsigned number. A result longer than 511 characters is cut.
std::string Formatted(const char* key, unsigned value) {
    char text[512];
    std::snprintf(text, sizeof text, Text(key).c_str(), value);
    return text;
}

// The labels are empty because OnInitDialog and OnSetActive fill them in the user's language. Ids
// such as IDC_BIO_HEADER occur in both templates; each page looks them up in its own dialog.
DialogTemplate Page10Template() {
    return {IDD_PPWZ_BIO_10,
            "",
            317,
            143,
            {
                {ControlKind::Label, IDC_BIO_HEADER, "", 7, 4, 303, 14},
                {ControlKind::Label, IDC_BIO_TEXT_1, "", 7, 22, 303, 20},
                {ControlKind::Label, IDC_BIO_READER_LINE, "", 7, 48, 40, 10},
                {ControlKind::DropDownList, IDC_BIO_READERS, "", 50, 46, 260, 60},
                {ControlKind::Picture, IDC_BIO_STATUS_ICON, "", 7, 66, 16, 16},
                {ControlKind::Label, IDC_BIO_STATUS, "", 28, 68, 282, 10},
                {ControlKind::Label, IDC_BIO_TEXT_2, "", 7, 92, 303, 20},
                {ControlKind::Label, IDC_BIO_TEXT_3, "", 7, 116, 303, 20},
            }};
}

DialogTemplate Page20Template() {
    return {IDD_PPWZ_BIO_20,
            "",
            317,
            143,
            {
                {ControlKind::Label, IDC_BIO_HEADER, "", 7, 4, 303, 14},
                {ControlKind::Label, IDC_BIO_TEXT_1, "", 7, 22, 303, 30},
                {ControlKind::Label, IDC_BIO_MORE_INFO, "", 7, 60, 303, 10},
                {ControlKind::Label, IDC_BIO_TEXT_2, "", 7, 80, 303, 30},
            }};
}

// Gives null when the id is absent or belongs to another kind of control, so callers test the
// result before using it.
CLabel* LabelOf(CDialog& dialog, int id) { return dynamic_cast<CLabel*>(dialog.GetDlgItem(id)); }

}  // namespace

// --- Page 1: the reader ---

CPropPageWzBio10::CPropPageWzBio10(CPropSheetWzBio& sheet) : CPropertyPage(Page10Template()), m_sheet(sheet) {}

BOOL CPropPageWzBio10::OnInitDialog() {
    CPropertyPage::OnInitDialog();
    if (CLabel* header = LabelOf(*this, IDC_BIO_HEADER)) header->SetFontBold(TRUE);
    if (CLabel* status = LabelOf(*this, IDC_BIO_STATUS)) status->SetFontBold(TRUE);
    // No button is offered until OpenReader has succeeded.
    m_sheet.SetWizardButtons(0);
    SetDlgItemText(IDC_BIO_HEADER, Text("DLG_PPWZ_BIO_10_HEADER"));
    SetDlgItemText(IDC_BIO_TEXT_1, Text("DLG_PPWZ_BIO_10_LAB_1"));
    SetDlgItemText(IDC_BIO_READER_LINE, Text("DLG_PPWZ_BIO_10_LAB_READER_LINE"));
    SetDlgItemText(IDC_BIO_TEXT_2, Text("DLG_PPWZ_BIO_10_LAB_2"));
    SetDlgItemText(IDC_BIO_TEXT_3, Text("DLG_PPWZ_BIO_10_LAB_3"));
    return TRUE;
}

BOOL CPropPageWzBio10::OnSetActive() {
    const BOOL result = CPropertyPage::OnSetActive();
    m_sheet.SetWindowText(Text("DLG_PPWZ_BIO_10_WND_TITLE"));
    SetDlgItemText(IDC_BIO_STATUS, Text("DLG_PPWZ_BIO_10_STATUS_PLEASE_WAIT"));
    // Handles the waiting messages so that the text just set can be drawn before the scan of the
    // reader ids occupies the thread.
    platform::ui::PumpWaitingMessages();
    auto* readers = dynamic_cast<CComboBox*>(GetDlgItem(IDC_BIO_READERS));
    if (readers == nullptr) return result;
    readers->ResetContent();
    for (ReaderId id = 1; id <= 50; ++id) {
        if (!CReaderPortMgr::ReaderExists(id) || !CReaderPortMgr::HasBiometricSensor(id)) continue;
        const int item = readers->AddString(CReaderPortMgr::GetDisplayName(id));
        // The entry carries the port, not the reader id, because the CT-API is opened by port.
        readers->SetItemData(item, CReaderPortMgr::GetPortOfReader(id));
    }
    if (readers->GetCount() > 0) {
        readers->SetCurSel(0);
        Choose(0);
    } else {
        readers->AddString(Text("DLG_PPWZ_BIO_10_STATUS_ERR_NO_READER"));
        // Port 0 marks the entry as no reader: Choose returns on it without starting an attempt.
        readers->SetItemData(0, 0);
    }
    return result;
}

void CPropPageWzBio10::OnSelChange(int id) {
    if (id != IDC_BIO_READERS) return CPropertyPage::OnSelChange(id);
    if (auto* readers = dynamic_cast<CComboBox*>(GetDlgItem(IDC_BIO_READERS))) Choose(readers->GetCurSel());
}

// A negative index (nothing selected), port 0 and the port already chosen are ignored, so picking
// the same entry again does not drop a reader that is held.
void CPropPageWzBio10::Choose(int index) {
    auto* readers = dynamic_cast<CComboBox*>(GetDlgItem(IDC_BIO_READERS));
    if (readers == nullptr || index < 0) return;
    const WORD port = static_cast<WORD>(readers->GetItemData(index));
    if (port == 0 || port == m_nPort) return;
    // Another reader: the one held is released before the new one is taken.
    m_sheet.CloseCtApi();
    m_nPort = port;
    m_sheet.SetWizardButtons(0);
    SetTimer(kOpenTimer, kOpenMs);
}

void CPropPageWzBio10::OnTimer(UINT_PTR id) {
    if (id != kOpenTimer) return CPropertyPage::OnTimer(id);
    // Stopping the timer first makes each start good for one attempt. Left running, it would send
    // the enrolment command again every 500 ms after a success.
    KillTimer(kOpenTimer);
    OpenReader();
}

void CPropPageWzBio10::OpenReader() {
    CCtapiDllEx& ctapi = m_sheet.CtApi();
    try {
        // CloseCtApi leaves exceptions switched off, so each attempt has to switch them on again;
        // the handlers below depend on them.
        ctapi.SetThrowExceptions(TRUE);
        ctapi.Open(kCtn, m_nPort);
        // Set only once Open has returned: if Open throws, CloseCtApi has nothing to close, and if
        // Transmit throws, it closes the reader.
        m_sheet.SetReaderHeld(TRUE);
        // The enrolment command; what the reader answers is its own business.
        CApduCommand enrol(200, "01");
        CApduResponse answer;
        ctapi.Transmit(enrol, answer);
        m_sheet.SetWizardButtons(PSWIZB_NEXT);
        SetStatus(Text("DLG_PPWZ_BIO_10_STATUS_OK"), true);
    } catch (const CExceptionExt& e) {
        // A reader held but not enrolled is released before the next attempt.
        m_sheet.CloseCtApi();
        // An initialisation error with value -22 is shown as busy. Other initialisation values are
        // cut to a byte for the text, so -1 reads 255; the remaining errors show their code plus
        // 100, so code 5 reads 105.
        if (e.GetCode() == CCtapiDllEx::kErrInit && e.GetValue1() == -22)
            SetStatus(Text("DLG_PPWZ_BIO_10_STATUS_BUSY"), false);
        else if (e.GetCode() == CCtapiDllEx::kErrInit)
            SetStatus(Formatted("DLG_PPWZ_BIO_10_STATUS_ERR_1", static_cast<BYTE>(e.GetValue1())), false);
        else
            SetStatus(Formatted("DLG_PPWZ_BIO_10_STATUS_ERR_1", static_cast<unsigned>(e.GetCode() + 100)), false);
        // The busy case and the numbered errors are all tried again, until an attempt succeeds or
        // another reader is chosen.
        SetTimer(kOpenTimer, kOpenMs);
    } catch (...) {
        // Any other exception ends the attempts: the timer is not started again here.
        m_sheet.CloseCtApi();
        SetStatus(Text("DLG_PPWZ_BIO_10_STATUS_ERR_EXP"), false);
    }
}

void CPropPageWzBio10::SetStatus(const std::string& text, bool ok) {
    SetDlgItemText(IDC_BIO_STATUS, text);
    // Both icons are loaded at the first call and shared by all later ones.
    static const HICON okIcon = platform::ui::LoadXpmIcon({kOkIcon});
    static const HICON errorIcon = platform::ui::LoadXpmIcon({kErrorIcon});
    if (auto* icon = dynamic_cast<CStatic*>(GetDlgItem(IDC_BIO_STATUS_ICON))) icon->SetIcon(ok ? okIcon : errorIcon);
}

// --- Page 2: finish ---

CPropPageWzBio20::CPropPageWzBio20(CPropSheetWzBio& sheet) : CPropertyPage(Page20Template()), m_sheet(sheet) {}

BOOL CPropPageWzBio20::OnInitDialog() {
    CPropertyPage::OnInitDialog();
    if (CLabel* header = LabelOf(*this, IDC_BIO_HEADER)) header->SetFontBold(TRUE);
    SetDlgItemText(IDC_BIO_HEADER, Text("DLG_PPWZ_BIO_20_HEADER"));
    SetDlgItemText(IDC_BIO_TEXT_1, Text("DLG_PPWZ_BIO_20_LAB_1"));
    SetDlgItemText(IDC_BIO_MORE_INFO, Text("DLG_PPWZ_BIO_20_LAB_MORE_INFOS"));
    SetDlgItemText(IDC_BIO_TEXT_2, Text("DLG_PPWZ_BIO_20_LAB_2"));
    if (CLabel* link = LabelOf(*this, IDC_BIO_MORE_INFO))
        link->SetLink(TRUE, TRUE).SetLinkCursor(LoadLinkCursor(IDC_CURSOR_HAND_BIO));
    return TRUE;
}

BOOL CPropPageWzBio20::OnSetActive() {
    const BOOL result = CPropertyPage::OnSetActive();
    m_sheet.SetWindowText(Text("DLG_PPWZ_BIO_20_WND_TITLE"));
    // Finish stands alone, without Back, so the user cannot return to page 1 while the reader is
    // held.
    m_sheet.SetWizardButtons(PSWIZB_FINISH);
    return result;
}

BOOL CPropPageWzBio20::OnWizardFinish() {
    // The reader is released for other applications.
    m_sheet.CloseCtApi();
    return CPropertyPage::OnWizardFinish();
}

BOOL CPropPageWzBio20::OnCommand(int id) {
    if (id == IDC_BIO_MORE_INFO) {
        // The click is passed on as a message to this same window, and WindowProc opens the
        // address.
        SendMessage(WM_MORE_INFO);
        return TRUE;
    }
    return CPropertyPage::OnCommand(id);
}

LRESULT CPropPageWzBio20::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_MORE_INFO) {
        OpenForUser(Text("DLG_PPWZ_BIO_20_LAB_MORE_INFOS_URL"));
        return 0;
    }
    return CPropertyPage::WindowProc(message, wParam, lParam);
}

// --- The sheet ---

CPropSheetWzBio::CPropSheetWzBio(const std::string& title, CWnd* parent)
    : CPropertySheet(title, parent), m_page10(*this), m_page20(*this) {
    // The sheet is given pointers to its own members, so the pages live exactly as long as the
    // sheet object.
    AddPage(&m_page10);
    AddPage(&m_page20);
    SetWizardMode();
}

CPropSheetWzBio::~CPropSheetWzBio() { CloseCtApi(); }

void CPropSheetWzBio::PreInitDialog() {
    CPropertySheet::PreInitDialog();
    SetWindowText(Text("DLG_PPWZ_BIO_10_WND_TITLE"));
}

int CPropSheetWzBio::DoModal() {
    const int result = CPropertySheet::DoModal();
    CloseCtApi();
    return result;
}

void CPropSheetWzBio::CloseCtApi() {
    if (!m_bHeld) return;
    // Clearing the flag first makes a second call do nothing, which Finish followed by DoModal and
    // the destructor relies on. Exceptions go off before Close because the destructor and the
    // catch blocks also come through here.
    m_bHeld = FALSE;
    // A close that fails is not reported.
    m_ctapi.SetThrowExceptions(FALSE);
    m_ctapi.Close();
}
