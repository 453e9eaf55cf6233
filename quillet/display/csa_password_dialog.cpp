// The CSA password dialog on the UI thread, the seam that answers in its place, and the wipe of secrets.
#include "quillet/display/csa_password_dialog.h"

#include <cstring>
#include <mutex>
#include <set>

#include "platform/ui/ui_thread.h"

namespace {

constexpr int kIdPassword = 1001;

std::mutex gMutex;
AskCsaPasswordFn gAsk;

// The questions open now; touched on the UI thread only.
std::set<CPwdEnterDlg*>& OpenQuestions() {
    static std::set<CPwdEnterDlg*> questions;
    return questions;
}

DialogTemplate PasswordTemplate() {
    return {102,
            "CSA - Passwort",
            186,
            80,
            {
                {ControlKind::GroupBox, IDC_STATIC, "Bitte das CSA - Passwort eingeben:", 7, 7, 172, 44},
                {ControlKind::Static, IDC_STATIC, "Passwort:", 15, 25, 40, 10},
                {ControlKind::Edit, kIdPassword, "", 60, 23, 110, 12, kStylePassword},
                {ControlKind::DefPushButton, IDOK, "OK", 35, 59, 50, 14},
                {ControlKind::PushButton, IDCANCEL, "Abbrechen", 101, 59, 50, 14},
            },
            kDlgSetForeground};
}

}  // namespace

CPwdEnterDlg::CPwdEnterDlg() : CDialog(PasswordTemplate()) {}

CPwdEnterDlg::~CPwdEnterDlg() { WipeSecret(m_password); }

BOOL CPwdEnterDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    if (CWnd* edit = GetDlgItem(kIdPassword)) {
        edit->SendMessage(EM_LIMITTEXT, kMaxCsaPasswordLength);
        edit->SetFocus();
    }
    return FALSE;
}

void CPwdEnterDlg::OnOK() {
    WipeSecret(m_password);
    m_password = GetDlgItemText(kIdPassword);
    // The field forgets the text before the window goes.
    SetDlgItemText(kIdPassword, "");
    CDialog::OnOK();
}

void CPwdEnterDlg::CancelAll() {
    platform::ui::CallOnUiThread([] {
        for (CPwdEnterDlg* question : OpenQuestions()) question->EndDialog(IDCANCEL);
    });
}

bool AskCsaPassword(std::string& password) {
    AskCsaPasswordFn ask;
    {
        std::lock_guard lock(gMutex);
        ask = gAsk;
    }
    if (ask) return ask(password);
    CPwdEnterDlg dialog;
    int result = -1;
    // The dialog runs on the UI thread; this thread waits until it ends or is cancelled.
    platform::ui::CallOnUiThread([&] {
        OpenQuestions().insert(&dialog);
        result = dialog.DoModal();
        OpenQuestions().erase(&dialog);
    });
    if (result != IDOK) return false;
    WipeSecret(password);
    password = dialog.m_password;
    return true;
}

void SetAskCsaPassword(AskCsaPasswordFn ask) {
    std::lock_guard lock(gMutex);
    gAsk = std::move(ask);
}

void WipeSecret(std::string& secret) {
    if (!secret.empty()) ::explicit_bzero(secret.data(), secret.size());
    secret.clear();
}
