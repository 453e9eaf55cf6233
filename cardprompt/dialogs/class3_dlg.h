// CClass3Dlg: the small prompt shown while the reader itself shows the PIN dialogue on its display
// (modes 2, 4 and 5): it only asks the user to look at the reader, with a blinking icon, and logs
// the words it gets without showing key feedback. PC keys bring up the key warning.
#pragma once

#include "cardprompt/dialogs/key_pressed_dlg.h"
#include "cardprompt/dialogs/prompt_dialog_context.h"
#include "platform/ui/dialog.h"

inline constexpr int IDD_CLASS3_DLG = 134;
inline constexpr int IDC_CLASS3_LABEL = 1001;
inline constexpr int IDC_CLASS3_ICON = 1002;

class CClass3Dlg : public CDialog {
public:
    explicit CClass3Dlg(PromptDialogContext context);

    int GetMode() const { return m_nMode; }
    // The icon the control shows now (135 and 136 take turns every 400 ms).
    HICON GetShownIcon() const;
    CKeyPressedDlg& GetKeyWarning() { return m_keyWarning; }

    void CenterWindow();
    void SaveWindowPos();

    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    BOOL PreTranslateMessage(MSG* msg) override;
    void OnTimer(UINT_PTR id) override;

protected:
    BOOL OnInitDialog() override;

private:
    void OnStart(int mode);
    void OnKey(DWORD word);
    void OnPv3(DWORD word);

    PromptDialogContext m_context;
    int m_nMode = 7;
    HICON m_hIconOff = nullptr;
    HICON m_hIconOn = nullptr;
    int m_nBlink = 0;
    CKeyPressedDlg m_keyWarning;
};
