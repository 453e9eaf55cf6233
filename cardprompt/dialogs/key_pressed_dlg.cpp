// The key warning: a top-most window without caption with an icon and a bold message; timer 1 hides it.
#include "cardprompt/dialogs/key_pressed_dlg.h"

#include "cardprompt/dialogs/prompt_text_format.h"
#include "cardprompt/pictures/prompt_pictures.h"
#include "platform/ui/label.h"
#include "platform/ui/static_ctrl.h"

namespace {

constexpr int kIcon = 1004;

DialogTemplate KeyPressedTemplate() {
    return {IDD_KEY_PRESSED_DLG,
            "",
            286,
            43,
            {{ControlKind::GroupBox, IDC_KEY_PRESSED_GROUP, "", 4, 2, 278, 38},
             {ControlKind::Picture, kIcon, "", 12, 12, 20, 20},
             {ControlKind::Label, IDC_KEY_PRESSED_LABEL, "", 40, 13, 236, 22}},
            kDlgNoCaption | kDlgTopMost | kDlgToolWindow};
}

}  // namespace

CKeyPressedDlg::CKeyPressedDlg() : CDialog(KeyPressedTemplate()) {}

void CKeyPressedDlg::Show(CWnd* /*parent*/) {
    // Without parent: the warning stands on its own above the prompt, whichever dialog asked for it.
    if (!m_bCreated) {
        if (!Create(nullptr)) return;
        m_bCreated = true;
        if (auto* label = static_cast<CLabel*>(GetDlgItem(IDC_KEY_PRESSED_LABEL))) {
            label->SetFontBold(TRUE);
            label->SetWindowText(PromptText("DLG_WARNING_MSG"));
        }
        if (CWnd* group = GetDlgItem(IDC_KEY_PRESSED_GROUP)) group->SetWindowText(PromptText("DLG_WARNING_LAB_1"));
        if (auto* icon = static_cast<CStatic*>(GetDlgItem(kIcon))) icon->SetIcon(LoadPromptIcon(IDI_KEY_WARNING));
    }
    ShowWindow(SW_SHOW);
    SetTimer(1, kHideDelayMs);
}

void CKeyPressedDlg::OnTimer(UINT_PTR id) {
    if (id != 1) return CDialog::OnTimer(id);
    KillTimer(1);
    ShowWindow(SW_HIDE);
}
