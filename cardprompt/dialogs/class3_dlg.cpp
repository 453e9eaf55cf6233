// The reader-display prompt: title by mode, the blinking icon, the logged words and the saved position.
#include "cardprompt/dialogs/class3_dlg.h"

#include "cardprompt/controls/prompt_log.h"
#include "cardprompt/controls/prompt_window_place.h"
#include "cardprompt/dialogs/prompt_text_format.h"
#include "cardprompt/pictures/prompt_pictures.h"
#include "cardprompt/pipe/prompt_words.h"
#include "platform/ui/label.h"
#include "platform/ui/static_ctrl.h"

namespace {

constexpr UINT_PTR kBlinkTimer = 1;

// The German label is just the text before the first WM_MODE_START; OnStart replaces or empties
// it.
DialogTemplate Class3Template() {
    return {IDD_CLASS3_DLG,
            "",
            329,
            37,
            {{ControlKind::Picture, IDC_CLASS3_ICON, "", 7, 8, 21, 20},
             {ControlKind::Label, IDC_CLASS3_LABEL, "Bitte folgen Sie den Anweisungen am Kartenleser.", 41, 7, 270, 26}},
            kDlgTopMost | kDlgToolWindow};
}

}  // namespace

CClass3Dlg::CClass3Dlg(PromptDialogContext context) : CDialog(Class3Template()), m_context(std::move(context)) {}

BOOL CClass3Dlg::OnInitDialog() {
    CDialog::OnInitDialog();
    // Placed during initialisation, after the base class call, when the window has its final size
    // to measure against the work area.
    PlacePromptWindow(*this, m_context.readerId, "Not moving window (out of desktop)");
    m_hIconOff = LoadPromptIcon(IDI_READER_DISPLAY_OFF);
    m_hIconOn = LoadPromptIcon(IDI_READER_DISPLAY_ON);
    SetTimer(kBlinkTimer, 400);
    if (auto* label = static_cast<CLabel*>(GetDlgItem(IDC_CLASS3_LABEL))) label->SetFontBold(TRUE);
    // The icon starts as "on" while m_nBlink is 0, so the first tick sets "on" again and the first
    // visible change comes at the second tick, after 800 ms.
    if (auto* icon = static_cast<CStatic*>(GetDlgItem(IDC_CLASS3_ICON))) icon->SetIcon(m_hIconOn);
    return TRUE;
}

HICON CClass3Dlg::GetShownIcon() const {
    const auto* icon = static_cast<const CStatic*>(GetDlgItem(IDC_CLASS3_ICON));
    return icon ? icon->GetIcon() : nullptr;
}

void CClass3Dlg::CenterWindow() { CenterPromptWindow(*this, m_context.readerId); }

void CClass3Dlg::SaveWindowPos() { SavePromptWindowPosition(*this, m_context.readerId); }

// The pipe words arrive as private messages with the word in wParam. Handled ones return 0 and do
// not reach the base class; lParam is not read here.
LRESULT CClass3Dlg::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_MODE_START: OnStart(static_cast<int>(wParam)); return 0;
    case WM_MODE_KEY: OnKey(static_cast<DWORD>(wParam)); return 0;
    // Both messages share one handler, since their words are told apart by function code alone.
    case WM_MODE_PV3:
    case WM_MODE_MV3: OnPv3(static_cast<DWORD>(wParam)); return 0;
    case WM_MODE_SAVE_WIN_POS:
        PromptLogLine("OnCmd (WM_MODE_SAVE_WIN_POS)");
        SaveWindowPos();
        return 0;
    default: return CDialog::WindowProc(message, wParam, lParam);
    }
}

void CClass3Dlg::OnStart(int mode) {
    m_nMode = mode;
    std::string title = "VARNOX";
    std::string label;
    // Modes without a title of their own leave the key null.
    const char* key = mode == 2 ? "DLG_CLASS3_PIN_PV_WND_TITLE"
                      : mode == 4 ? "DLG_CLASS3_PIN_MV_WND_TITLE"
                      : mode == 5 ? "DLG_CLASS3_PIN_CL3_WND_TITLE"
                                  : nullptr;
    // Without a key the title stays "VARNOX" and the label becomes empty, which also wipes the
    // template's text.
    if (key != nullptr) {
        title = PromptText(key, {m_context.readerName});
        label = PromptText("DLG_CLASS3_PIN_LAB_1");
    }
    SetDlgItemText(IDC_CLASS3_LABEL, label);
    SetWindowText(title);
}

void CClass3Dlg::OnKey(DWORD word) {
    // The reader shows the PIN itself; only which kind of key came is logged, never a digit.
    const BYTE function = PromptWordFunction(word);
    // A digit word has function 0x20 and is logged as <*>, with its data left out. The exact words
    // are tested before the general 0x10 branch, which does print its data, so OK and CLEAR get
    // their own lines. Words that match no branch are dropped silently.
    if (word == 0x10100000 || function == 0x20)
        PromptLogLine("MSG: Num Key <*> pressed");
    else if (word == 0x10100002)
        PromptLogLine("MSG: OK Key pressed");
    else if (word == 0x10100003)
        PromptLogLine("MSG: CLEAR Key pressed");
    else if (function == 0x10)
        PromptLogLine("MSG: CTRL Key <" + std::to_string(PromptWordData(word)) + "> pressed");
}

// Start and stop change nothing on screen; any other function is logged as an error with its
// number and otherwise ignored.
void CClass3Dlg::OnPv3(DWORD word) {
    const BYTE function = PromptWordFunction(word);
    if (function == PP_FUNC_PV3_START)
        PromptLogLine("MSG: PP_FUNC_PV3_START");
    else if (function == PP_FUNC_PV3_STOP)
        PromptLogLine("MSG: PP_FUNC_PV3_STOP");
    else
        PromptLogLine("##ERR Unknown Function PP_FUNC_PV3_XX <" + std::to_string(function) + ">");
}

void CClass3Dlg::OnTimer(UINT_PTR id) {
    if (id != kBlinkTimer) return CDialog::OnTimer(id);
    // The icon is picked from the current flag and the flag flipped afterwards: 0 shows "on" and
    // becomes 1, 1 shows "off" and becomes 0.
    if (auto* icon = static_cast<CStatic*>(GetDlgItem(IDC_CLASS3_ICON))) icon->SetIcon(m_nBlink ? m_hIconOff : m_hIconOn);
    m_nBlink = !m_nBlink;
}

// Returning TRUE swallows the key press, so Enter or Escape cannot reach the dialog's default
// handling and close the prompt. Other messages, key releases among them, go on to the base class.
BOOL CClass3Dlg::PreTranslateMessage(MSG* msg) {
    if (msg->message == WM_KEYDOWN) {
        m_keyWarning.Show(this);
        return TRUE;
    }
    return CDialog::PreTranslateMessage(msg);
}
