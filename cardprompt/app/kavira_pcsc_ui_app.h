// CKaviraPcScUIApp: the PIN prompt program. It reads its command line, checks who it runs as,
// opens the prompt pipe the PC/SC service made for one operation and turns each word into dialog
// starts and closes over the dimmed desktop and into sounds, until the operation ends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cardprompt/app/prompt_lifeline.h"
#include "cardprompt/dialogs/prompt_dialog_context.h"
#include "cardprompt/pipe/prompt_dispatch.h"
#include "cardprompt/pipe/prompt_loop.h"
#include "cardprompt/pipe/prompt_words.h"
#include "cardprompt/sounds/prompt_sound.h"
#include "platform/ui/desktop_focus.h"
#include "platform/ui/win_app.h"

class CDimDlg;
class CDialog;

class CKaviraPcScUIApp : public CWinApp, public IPromptActions {
public:
    CKaviraPcScUIApp();
    ~CKaviraPcScUIApp() override;

    // The program's own argument vector: the framework's joined command line loses the blanks
    // inside a reader name.
    void SetArguments(int argc, const char* const* argv);
    void SetSoundOutput(IPromptSoundOutput* output) { m_pSoundOutput = output; }
    // How long a pipe run may go without its pipe, and what ends it then (default: the process).
    void SetPipeLifeline(std::uint32_t limitMs, CPromptLifeline::EndFunction end) {
        m_pipeOpenLimitMs = limitMs;
        m_endWithoutPipe = std::move(end);
    }

    BOOL InitInstance() override;
    // 0, or why nothing was shown (common/cardaccess/prompt_exit_codes.h).
    int ExitInstance() override { return static_cast<int>(m_exitCode); }
    // The start before the run is chosen: arguments, reader id, language file, sound flags; false
    // when the language file cannot be loaded.
    bool PrepareRun();

    void StartDialog(int mode) override;
    void CloseDialog() override;
    void SendToDialog(UINT message, WPARAM wParam, LPARAM lParam) override;
    void PlayUiSound(const std::string& eventName) override;
    void ShowFirmwareBox() override;
    void Log(const std::string& line) override;

    // What a dialog needs of the application: reader id, reader name, sounds.
    PromptDialogContext DialogContext();
    // The open prompt dialog (a CPvDlg or a CClass3Dlg), or null.
    CDialog* GetDialog() const { return m_pDialog.get(); }
    CDimDlg* GetDimDlg() const { return m_pDimDlg.get(); }
    int GetReaderId() const { return m_nReaderId; }
    CPromptDispatcher& GetDispatcher() { return m_dispatcher; }
    int GetCurrentMode() const { return m_nCurrentMode; }
    PromptLoopEnd GetLoopEnd() const { return m_loopEnd; }
    // How long the pipe may stay silent: the last start word's PIN time-out plus 60 s.
    std::uint64_t GetSilenceLimitMs() const { return PromptSilenceLimitMs(m_dwPinTimeout); }

private:
    BOOL RunByOption();
    BOOL RunInstance();
    void RunPipe();
    void KeepScreenshot();
    void RunTest();
    void RunSecoderInfo();
    void PrintProcessDesktop();
    // The desktop's active window (another program's) before a PIN entry takes the focus, given back
    // when the prompt closes; nothing where the desktop publishes no active window.
    void BackupForegroundWnd();
    void RestoreForegroundWnd();

    std::vector<std::string> m_args;
    PromptArguments m_arguments;
    int m_nReaderId = 1;
    int m_nCurrentMode = kPromptModeNone;
    PromptSoundConfig m_sound;
    bool m_bShowZeroPin = false;
    CPromptDispatcher m_dispatcher{*this};
    PromptLoopEnd m_loopEnd = PromptLoopEnd::EndWord;
    DWORD m_exitCode = 0;
    // The PIN time-out of the last start word; 0 while none said.
    DWORD m_dwPinTimeout = 0;
    std::unique_ptr<CDimDlg> m_pDimDlg;
    // The modeless prompt dialog of the current mode.
    std::unique_ptr<CDialog> m_pDialog;
    std::recursive_mutex m_dialogLock;
    platform::ui::DesktopWindow m_foreground;
    IPromptSoundOutput* m_pSoundOutput = nullptr;
    std::uint32_t m_pipeOpenLimitMs = kPromptPipeOpenLimitMs;
    CPromptLifeline::EndFunction m_endWithoutPipe;
    // KAVIRA_SCREENSHOT_DIR of a pipe run: the screen is kept there after each word that changed it.
    std::string m_screenshotFolder;
    bool m_bScreenChanged = false;
    int m_nScreenshots = 0;
    // Watches a pipe run until its pipe is open.
    std::unique_ptr<CPromptLifeline> m_pLifeline;
};
