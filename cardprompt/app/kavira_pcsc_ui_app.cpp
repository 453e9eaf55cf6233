// The prompt program's start-up and its actions: the run by "-p", the identity check, the pipe run
// with the reader thread and loop, and the dialog starts and closes the words ask for.
#include "cardprompt/app/kavira_pcsc_ui_app.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "cardprompt/dialogs/class3_dlg.h"
#include "cardprompt/controls/dim_dlg.h"
#include "cardprompt/dialogs/no_param_dlg.h"
#include "cardprompt/dialogs/pv_dlg.h"
#include "cardprompt/dialogs/secoder_info_dlg.h"
#include "cardprompt/dialogs/secoder_notice_lock.h"
#include "cardprompt/app/prompt_identity.h"
#include "cardprompt/app/prompt_lifeline.h"
#include "cardprompt/controls/prompt_log.h"
#include "cardprompt/pipe/prompt_pipe_reader.h"
#include "cardprompt/pipe/prompt_pipe_ui_watch.h"
#include "common/cardaccess/prompt_exit_codes.h"
#include "common/system/os_type_info.h"
#include "common/system/registry_values.h"
#include "common/system/su_lang_mgr.h"
#include "platform/ui/dialog.h"
#include "platform/ui/message_box.h"
#include "platform/ui/messages.h"
#include "platform/ui/screen.h"
#include "platform/ui/ui_application.h"

namespace {

// Takes one prompt process from its arguments to its exit code. InitInstance guards a pipe run
// with a lifeline, PrepareRun parses the arguments and reads the settings, and RunByOption picks
// the test, the notice, the information window or the pipe. In a pipe run the loop feeds words to
// the dispatcher, which calls back into StartDialog, SendToDialog and CloseDialog. These share the
// open dialog, the dim window and the current mode. SetArguments has to come before InitInstance.
constexpr char kProductKey[] = "Software\\VARNOX\\Kavira Base Components";

DWORD MachineDword(const char* name, DWORD fallback) {
    return registry_values::GetDword(registry_values::Root::Machine, kProductKey, name, fallback);
}

// What the program found instead of a desktop, with the display it was told to use.
std::string NoDesktopText() {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // An empty variable counts as not set.
    if ((display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0'))
        return "No desktop: neither DISPLAY nor WAYLAND_DISPLAY is set";
    // DISPLAY wins when both are set. At least one is non-empty here, so a null pointer is never
    // appended.
    return std::string("No desktop: the display ") + (display != nullptr && *display != '\0' ? display : wayland) +
           " does not answer or refuses this user";
}

}  // namespace

CKaviraPcScUIApp::CKaviraPcScUIApp() : CWinApp("cardprompt") {}

// Defined here because the header only forward-declares CDimDlg and CDialog, and their unique_ptr
// members need the complete types to delete them.
CKaviraPcScUIApp::~CKaviraPcScUIApp() = default;

void CKaviraPcScUIApp::SetArguments(int argc, const char* const* argv) {
    m_args.assign(argv, argv + argc);
}

void CKaviraPcScUIApp::Log(const std::string& line) { PromptLogLine(line); }

PromptDialogContext CKaviraPcScUIApp::DialogContext() {
    // The sound callback holds this application's pointer, so a dialog given the context must not
    // outlive the application.
    return {m_nReaderId, m_arguments.readerName, [this](const std::string& name) { PlayUiSound(name); }};
}

void CKaviraPcScUIApp::PrintProcessDesktop() {
    Log("PrintProcessDesktop - Start");
    Log("UserName:\t\t  " + COsTypeInfo::GetProcessUserName(nullptr, TRUE));
}

BOOL CKaviraPcScUIApp::InitInstance() {
    Log("Init - Start");
    PrintProcessDesktop();
    // A run for a pipe ends when it cannot get its pipe, whatever holds it up before (a box nobody
    // answers, a service or host gone).
    std::vector<const char*> argv;
    for (const std::string& arg : m_args) argv.push_back(arg.c_str());
    // Parsed here ahead of PrepareRun, which parses again, because the lifeline has to be running
    // before the language file or a message box can hold the start up.
    const std::string run = ParsePromptArguments(static_cast<int>(argv.size()), argv.data()).pipeName;
    if (!run.empty() && run != "TEST" && run != "SECODER_INFO") {
        CPromptLifeline::EndFunction end = m_endWithoutPipe;
        if (!end)
            end = [this](const std::string& why) {
                Log("Pipe not opened (" + why + ") -> exit");
                // Leaves without destructors or exit handlers, so a main thread that is stuck
                // cannot delay the end.
                std::_Exit(1);
            };
        m_pLifeline = std::make_unique<CPromptLifeline>(m_pipeOpenLimitMs, std::move(end));
    }
    const BOOL result = RunInstance();
    // Also ends the watch for runs that returned before RunPipe, such as a refused user or a
    // language file that did not load.
    m_pLifeline.reset();
    return result;
}

BOOL CKaviraPcScUIApp::RunInstance() {
    if (!PrepareRun()) {
        MessageBoxA(nullptr, "Can't open Language file", "Kavira UI", MB_ICONERROR);
        return TRUE;
    }
    return RunByOption();
}

bool CKaviraPcScUIApp::PrepareRun() {
    std::vector<const char*> argv;
    for (const std::string& arg : m_args) argv.push_back(arg.c_str());
    m_arguments = ParsePromptArguments(static_cast<int>(argv.size()), argv.data());
    Log("RN: " + m_arguments.readerName);
    m_nReaderId = ReaderIdFromName(m_arguments.readerName);
    Log("RID: " + std::to_string(m_nReaderId));
    if (!StartLanguageManager()) return false;

    DWORD beep = 0;
    // Without the value both flags keep their defaults. Otherwise 0 turns key sounds off, 1 turns
    // them on, and 2 turns them on and selects the internal speaker as well.
    if (registry_values::ReadDword(registry_values::Root::Machine, kProductKey, "BeepOnSecurePin", beep)) {
        m_sound.keySounds = beep != 0;
        m_sound.internalSpeaker = beep == 2;
    }
    Log(std::string("Key Beep: ") + (m_sound.keySounds ? "1" : "0"));
    Log(std::string("Internal Beep: ") + (m_sound.internalSpeaker ? "1" : "0"));
    m_bShowZeroPin = MachineDword("ShowZeroPin", 0) != 0;
    m_dispatcher.SetShowZeroPin(m_bShowZeroPin);
    return true;
}

BOOL CKaviraPcScUIApp::RunByOption() {
    const std::string& run = m_arguments.pipeName;
    if (run == "TEST") {
        // The test is nothing but a window, so without a desktop it ends here with its own exit
        // code. A pipe run goes on in the same situation.
        if (!platform::ui::DesktopReachable()) {
            Log("## " + NoDesktopText() + " -> exit");
            m_exitCode = kPromptExitNoDesktop;
            return FALSE;
        }
        RunTest();
        return TRUE;
    }
    if (run == "SECODER_INFO") {
        RunSecoderInfo();
        return FALSE;
    }
    if (run.empty()) {
        CNoParamDlg(DialogContext(), m_sound).DoModal();
        return FALSE;
    }

    std::string why;
    // Checked before RunPipe, so a refused run never opens the pipe or reads a word from it.
    if (!MayShowPinPrompt(why)) {
        Log("Not the console user (" + why + ") -> exit");
        m_exitCode = kPromptExitNotConsoleUser;
        return FALSE;
    }
    // The words are still read and answered without a screen; only the windows stay away.
    if (!platform::ui::DesktopReachable()) Log("## " + NoDesktopText() + ": no prompt window is shown");
    Log(std::string("ShowZeroPin: ") + (m_bShowZeroPin ? "1" : "0"));
    RunPipe();
    Log("Init - Stop");
    return FALSE;
}

void CKaviraPcScUIApp::RunPipe() {
    CPromptPipeReader reader([this](const std::string& line) { Log(line); });
    Log("NamedPipe: <" + m_arguments.pipeName + ">");
    const DWORD error = reader.Open(m_arguments.pipeName);
    // Disarmed whether or not the open succeeded: the limit covers only the way to the pipe and
    // must not cut off a PIN entry that takes longer.
    if (m_pLifeline) m_pLifeline->Disarm();
    if (error != 0) {
        Log("Can't open named pipe <" + std::to_string(error) + ">");
        return;
    }
    // The UI thread reads the pipe in its own event loop; a word the reader's thread took over
    // wakes the UI thread's wait for its messages.
    reader.Start([] { platform::ui::WakeMessageWait(); });
    {
        // The watch is built on the reader, so this inner block destroys it before reader.Close()
        // runs.
        CPromptPipeUiWatch watch(reader);
        Log("Starting MsgLoop ()");
        PromptLoopHooks hooks;
        if (const char* folder = std::getenv("KAVIRA_SCREENSHOT_DIR")) m_screenshotFolder = folder;
        hooks.pumpMessages = [this, &watch] {
            watch.Resume();
            platform::ui::PumpWaitingMessages();
            // Taken after the pump, so the picture shows the dialog with its waiting messages
            // handled.
            KeepScreenshot();
        };
        hooks.closeDialog = [this] { CloseDialog(); };
        hooks.log = [this](const std::string& line) { Log(line); };
        // Passed as a function, not as a number, because a start word that arrives during the loop
        // changes the PIN time-out.
        hooks.silenceLimitMs = [this] { return GetSilenceLimitMs(); };
        hooks.waitMessages = [&watch](std::uint32_t ms) {
            watch.Resume();
            platform::ui::WaitForMessages(ms);
        };
        m_loopEnd = RunPromptLoop(reader, m_dispatcher, hooks);
        Log("Finish MsgLoop ()");
    }
    reader.Close();
}

void CKaviraPcScUIApp::KeepScreenshot() {
    // SendToDialog sets the flag for each message a dialog received; several messages between two
    // pumps share one picture.
    if (m_screenshotFolder.empty() || !m_bScreenChanged) return;
    m_bScreenChanged = false;
    // Named by the process too: each prompt of a run keeps its own screens.
    char name[48];
    // The counter goes up before it is used, so process 4711 starts with
    // "/cardprompt_4711_01.png". The log line skips the leading slash.
    std::snprintf(name, sizeof name, "/cardprompt_%ld_%02d.png", static_cast<long>(::getpid()), ++m_nScreenshots);
    if (!platform::ui::SaveScreenPicture(m_screenshotFolder + name)) Log(std::string("## Screenshot not saved: ") + (name + 1));
}

void CKaviraPcScUIApp::RunTest() {
    // Mode 6 runs its dialog modally and returns once it is closed, never setting m_pDialog. Only
    // the dim window and the mode are left to clear.
    StartDialog(6);
    // The test's dim window goes with it (the process ends right after, but a test host lives on).
    if (m_pDimDlg) {
        m_pDimDlg->DestroyWindow();
        m_pDimDlg.reset();
    }
    m_nCurrentMode = kPromptModeNone;
}

void CKaviraPcScUIApp::RunSecoderInfo() {
    // Held until the process ends: a second notice of this user waits for none, it is not shown.
    static CSecoderNoticeLock lock;
    if (!lock.Acquire()) {
        Log("Secoder notice already shown");
        return;
    }
    // The notice is shown unless the user's value says 0; when the value cannot be read, the 1
    // stays.
    DWORD show = 1;
    registry_values::ReadDword(registry_values::Root::User, kProductKey, "SecoderWarnDlg", show);
    if (show == 0) return;
    CSecoderInfoDlg(m_arguments.data).DoModal();
}

void CKaviraPcScUIApp::StartDialog(int mode) {
    Log("Start Dialog in Mode <" + std::to_string(mode) + ">");
    // With dimming switched off only mode 0, the batch prompt, gets a dialog. The others return
    // before the lock, leaving the mode and any open dialog as they were.
    if (mode != 0 && MachineDword("DimDesktop", 1) == 0) {
        Log("Gray Level switched off");
        return;
    }
    std::lock_guard guard(m_dialogLock);
    // A start in another mode replaces the dialog: mode 4 after mode 2 closes the first and builds
    // a new one. CloseDialog takes the same lock again, which is why the mutex is recursive, and
    // it resets the mode, so the new mode is stored only afterwards.
    if (m_pDialog && m_nCurrentMode != mode) CloseDialog();
    m_nCurrentMode = mode;
    if (m_pDialog) {
        Log("Dialog Already Started");
        return;
    }
    // Reached only when a new dialog is due; it takes back the end mark an earlier stop left in
    // the dispatcher.
    m_dispatcher.SetEnd(false);
    // The PIN entries and changes the user asked for give the focus back to where it was.
    if (mode >= 1 && mode <= 4) BackupForegroundWnd();
    // Mode 0 dims nothing. The dim window is shown before the dialog is created, so that the
    // dialog comes up over it.
    if (mode > 0 && !m_pDimDlg) {
        m_pDimDlg = std::make_unique<CDimDlg>();
        m_pDimDlg->Show();
    }
    // The test dialog is a local object and DoModal blocks until it is closed, so GetDialog()
    // stays null throughout.
    if (mode == 6) {
        platform::ui::PumpWaitingMessages();
        CPvDlg test(DialogContext());
        test.SetMode(6);
        test.DoModal();
        return;
    }
    if (mode == 2 || mode == 4 || mode == 5)
        m_pDialog = std::make_unique<CClass3Dlg>(DialogContext());
    else
        m_pDialog = std::make_unique<CPvDlg>(DialogContext());
    // After a failed creation m_pDialog is null again, so SendToDialog drops later messages while
    // their words are still handled. The mode stays set until CloseDialog.
    if (!m_pDialog->Create(nullptr)) {
        Log("## Dialog not created (no desktop)");
        m_pDialog.reset();
        return;
    }
    // The mode is sent before the window is shown, so the dialog can set itself up while still
    // hidden.
    m_pDialog->SendMessage(WM_MODE_START, static_cast<WPARAM>(mode), 0);
    m_pDialog->ShowWindow(SW_SHOWNORMAL);
    Log("Dialog started");
    platform::ui::PumpWaitingMessages();
}

void CKaviraPcScUIApp::CloseDialog() {
    std::lock_guard guard(m_dialogLock);
    Log("Close Dialog - Start");
    if (m_pDialog) m_pDialog->SendMessage(WM_MODE_SAVE_WIN_POS, 0, 0);
    if (m_pDimDlg) {
        m_pDimDlg->DestroyWindow();
        m_pDimDlg.reset();
    }
    if (m_pDialog) {
        Log("Close Dialog (1)");
        m_pDialog->SendMessage(WM_MODE_SAVE_WIN_POS, 0, 0);
        Log("Close Dialog (2)");
        m_pDialog->SendMessage(WM_CLOSE, 0, 0);
        // The window is destroyed before the object that handles its messages is released.
        m_pDialog->DestroyWindow();
        m_pDialog.reset();
        platform::ui::PumpWaitingMessages();
        Log("Dialog closed...");
    } else {
        Log("No Dialog active...");
    }
    // Done even when no dialog was open, which also clears the mode left by a start whose dialog
    // could not be created.
    m_nCurrentMode = kPromptModeNone;
    RestoreForegroundWnd();
    Log("Close Dialog - Stop");
}

namespace {

std::string WindowLine(const char* what, std::uint64_t id, const std::string& title) {
    // Pads the handle to at least eight hex digits: 0x3A00007 is logged as 03A00007.
    char handle[32];
    std::snprintf(handle, sizeof handle, "%08llX", static_cast<unsigned long long>(id));
    return std::string(what) + " Foreground Wnd (h=0x" + handle + " t=" + title + ")";
}

}  // namespace

void CKaviraPcScUIApp::BackupForegroundWnd() {
    const platform::ui::DesktopWindow active = platform::ui::ActiveDesktopWindow();
    // The line names the new handle with the title of the window remembered before it.
    Log(WindowLine("Backup", active.id, m_foreground.title));
    m_foreground = active;
}

void CKaviraPcScUIApp::RestoreForegroundWnd() {
    Log(WindowLine("Restore", m_foreground.id, m_foreground.title));
    // An id of 0 means no window was remembered. The record is cleared afterwards, so a second
    // close does not move the focus again.
    if (m_foreground.id != 0) platform::ui::ActivateDesktopWindow(m_foreground.id);
    m_foreground = {};
}

// lParam has two meanings: for the PV and MV start words it points to the word's data bytes, which
// must live until this call returns, and for the stack PIN start it is the time-out itself. A PV
// or MV start with lParam 0 leaves the last time-out in place.
void CKaviraPcScUIApp::SendToDialog(UINT message, WPARAM wParam, LPARAM lParam) {
    // The start words bring the PIN time-out that bounds the pipe's silence, with a dialog or without.
    if ((message == WM_MODE_PV2 || message == WM_MODE_PV3 || message == WM_MODE_MV2 || message == WM_MODE_MV3) &&
        lParam != 0)
        m_dwPinTimeout = StartWordPinTimeout(*reinterpret_cast<const std::vector<BYTE>*>(lParam));
    else if (message == WM_MODE_STACK_PIN && wParam == PP_FUNC_STACK_PIN_START)
        m_dwPinTimeout = static_cast<DWORD>(lParam);
    if (m_pDialog) {
        m_pDialog->SendMessage(message, wParam, lParam);
        m_bScreenChanged = true;
    }
}

void CKaviraPcScUIApp::PlayUiSound(const std::string& eventName) {
    // Uses the output set by SetSoundOutput, or the default one when none was set.
    PlayPromptSound(eventName, m_sound, m_pSoundOutput ? *m_pSoundOutput : DefaultPromptSoundOutput(),
                    [this](const std::string& line) { Log(line); });
}

void CKaviraPcScUIApp::ShowFirmwareBox() {
    // The box has no owner window, and the call returns only when it is answered, so this thread
    // handles no further word until then.
    MessageBoxA(nullptr, LanguageTextOrKey("DLG_ERR_UPD_FIRMWARE").c_str(),
                LanguageTextOrKey("DLG_ERR_UPD_FIRMWARE_WDN_TEXT").c_str(),
                MB_ICONERROR | MB_SYSTEMMODAL | MB_TOPMOST);
}
