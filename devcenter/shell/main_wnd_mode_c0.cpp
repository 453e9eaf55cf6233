#include "devcenter/shell/main_wnd_mode_c0.h"

#include <cstdio>
#include <exception>
#include <string>

#include "common/data/file_exception.h"
#include "devcenter/pictures/program_icon.h"
#include "devcenter/shell/lang_text.h"
#include "devcenter/shell/run_mutex.h"
#include "devcenter/updates/software/self_replacement.h"
#include "platform/base/error.h"
#include "platform/client/objects/synch.h"
#include "platform/ui/label.h"
#include "platform/ui/message_box.h"
#include "platform/ui/messages.h"
#include "platform/ui/progress_ctrl.h"

namespace {

constexpr UINT_PTR kWaitTimer = 1;
constexpr UINT_PTR kStepTimer = 2;
constexpr UINT_PTR kSettleTimer = 3;

// A language text with printf arguments, bounded.
template <typename... Args>
std::string Filled(const char* key, Args... args) {
    char text[1024];
    std::snprintf(text, sizeof text, Text(key).c_str(), args...);
    return text;
}

}  // namespace

CMainWndModeC0::CMainWndModeC0()
    : CDialog({IDD_MAIN_C0,
               "",
               220,
               70,
               {
                   {ControlKind::Label, IDC_C0_MESSAGE, "", 7, 7, 206, 24},
                   {ControlKind::ProgressBar, IDC_C0_PROGRESS, "", 7, 34, 206, 10},
                   {ControlKind::PushButton, IDCANCEL, "", 163, 50, 50, 14},
               }}) {}

CMainWndModeC0::~CMainWndModeC0() {
    if (m_hRunning != nullptr) CloseHandle(m_hRunning);
}

BOOL CMainWndModeC0::OnInitDialog() {
    SetWindowText(Text("APP_NAME_NORMAL"));
    SetProgramIcon(*this);
    SetDlgItemText(IDC_C0_MESSAGE, Text("DLG_MAIN_C0_LAB_MSG"));
    if (auto* message = dynamic_cast<CLabel*>(GetDlgItem(IDC_C0_MESSAGE))) message->SetFontBold(TRUE);
    SetDlgItemText(IDCANCEL, Text("DLG_CANCEL"));
    m_waitCursor.emplace();
    if (auto* bar = dynamic_cast<CProgressCtrl*>(GetDlgItem(IDC_C0_PROGRESS))) {
        bar->SetRange32(0, 70);
        bar->SetPos(0);
    }
    m_nProgress = 0;
    SetTimer(kWaitTimer, 200);
    return TRUE;
}

void CMainWndModeC0::OnCancel() {
    m_waitCursor.reset();
    CDialog::OnCancel();
}

void CMainWndModeC0::Advance() {
    ++m_nProgress;
    if (auto* bar = dynamic_cast<CProgressCtrl*>(GetDlgItem(IDC_C0_PROGRESS))) bar->SetPos(m_nProgress % 71);
}

bool CMainWndModeC0::OldProgramEnded() {
    // The running device manager holds its mutex for its whole life; once this process can take
    // it (or finds it abandoned), that program has ended.
    if (m_hRunning == nullptr) {
        bool foreign = false;
        m_hRunning = OpenRunMutexToWait(kRunMutexNormal, foreign);
        // Another user's object under the name was never the old program's: that program ran
        // unguarded, and the copy beside the target renamed over it is safe while it ends.
        if (foreign) return true;
    }
    if (m_hRunning == nullptr) return false;
    const DWORD state = WaitForSingleObject(m_hRunning, 0);
    if (state != WAIT_OBJECT_0 && state != WAIT_ABANDONED) return false;
    ReleaseMutex(m_hRunning);
    // Closed, so that the new program started with "/C1" can make the mutex its own.
    CloseHandle(m_hRunning);
    m_hRunning = nullptr;
    return true;
}

void CMainWndModeC0::OnTimer(UINT_PTR id) {
    if (id == kWaitTimer) {
        Advance();
        if (OldProgramEnded()) {
            KillTimer(kWaitTimer);
            SetTimer(kStepTimer, 100);
            SetTimer(kSettleTimer, 5000);
        }
        return;
    }
    if (id == kStepTimer) return Advance();
    if (id == kSettleTimer) {
        Advance();
        KillTimer(kStepTimer);
        KillTimer(kSettleTimer);
        ReplaceProgram();
        platform::ui::PumpWaitingMessages();
        m_waitCursor.reset();
        EndDialog(IDOK);
        return;
    }
    CDialog::OnTimer(id);
}

void CMainWndModeC0::ReplaceProgram() {
    // Nothing leaves the timer's handler: an exception ends the replacement with its code and text.
    std::string text;
    try {
        m_nResult = ::ReplaceProgram(SelfReplacementSource(), SelfReplacementTarget(), true, text);
    } catch (const CFileException& e) {
        m_nResult = kErrC0File;
        const std::string message = CFileException(e.m_cause, e.m_lOsError).GetErrorMessage();
        text = Filled("ERR_FILE_EXCEPTION_1", message.c_str(), e.m_strFileName.c_str());
    } catch (const std::exception& e) {
        m_nResult = kErrC0Framework;
        text = Filled("ERR_EXCEPTION_1", std::string(e.what()).substr(0, 200).c_str());
    } catch (...) {
        m_nResult = kErrC0Other;
        text = Filled("ERR_EXCEPTION_2", "OnSetActive>");
    }
    Advance();
    if (m_nResult == 0) return;
    m_waitCursor.reset();
    char message[2048];
    std::snprintf(message, sizeof message, Text("ERR_MSG_0").c_str(), m_nResult, text.c_str());
    AfxMessageBox(message, MB_OK | MB_ICONERROR);
}
