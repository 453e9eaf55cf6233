// The prompt manager: key relay thread, the word rules (start, remember, write, close), the prompt
// program's start as the console user and the pipe's connect wait with its client check.
#include "cardsvc/prompt/pcsc_reader_ui_mgr.h"

#include <chrono>
#include <cstdio>
#include <exception>

#include "cardsvc/reader/pcsc_ct_api_dll.h"
#include "cardsvc/reader/pcsc_reader_context.h"
#include "cardsvc/launch/user_session_start.h"
#include "common/cardaccess/prompt_exit_codes.h"
#include "platform/base/clock.h"
#include "platform/base/current_ids.h"
#include "platform/base/error.h"
#include "platform/base/event_reporting.h"
#include "platform/base/library.h"
#include "platform/base/console_user.h"
#include "platform/client/devices/device_io.h"
#include "platform/client/devices/named_pipe.h"
#include "platform/client/processes/process.h"
#include "platform/client/objects/synch.h"
#include "platform/client/processes/trusted_program.h"

namespace {

constexpr char kPromptProgram[] = "cardprompt.exe";
// How often a stop asks again to cancel the relay's key pipe wait while the relay still runs.
constexpr DWORD kStopRetryMs = 10;
constexpr DWORD kConnectStepMs = 10;
// A started prompt that has ended within this time found no screen to show itself on.
constexpr DWORD kEndedAtOnceMs = 1500;

std::string Hex(DWORD value) {
    char text[16];
    std::snprintf(text, sizeof text, "%X", value);
    return text;
}

// Holds the pipe lock for a scope.
class PipeLockHold {
public:
    explicit PipeLockHold(CCriticalSectionEx& lock) : lock_(lock) { lock_.Lock(); }
    ~PipeLockHold() { lock_.Unlock(); }
    PipeLockHold(const PipeLockHold&) = delete;
    PipeLockHold& operator=(const PipeLockHold&) = delete;

private:
    CCriticalSectionEx& lock_;
};

std::string ThreadId() { return std::to_string(GetCurrentThreadId()); }

bool IsStartWord(DWORD c) {
    return c == 0x20010000 || c == 0x20030000 || c == 0x30010000 || c == 0x30030000 || c == 0xF0100000 ||
           c == 0xFE100000;
}

bool IsStackStartWord(DWORD c) { return c == 0x80100000 || c == 0x80120000 || c == 0x80140000; }

bool IsStopWord(DWORD c) {
    return c == 0x20020000 || c == 0x20040000 || c == 0x30020000 || c == 0x30040000 || c == 0xF0110000;
}

}  // namespace

CPcScReaderUiMgr::CPcScReaderUiMgr(CDebugOutput* debug) : m_pDebug(debug != nullptr ? debug : &m_noOutput) {
    m_hStop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    m_hKeyPipeChanged = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    m_hRelayEnded = CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

CPcScReaderUiMgr::~CPcScReaderUiMgr() {
    Stop();
    ClosePipe();
    for (HANDLE event : {m_hStop, m_hKeyPipeChanged, m_hRelayEnded})
        if (event != nullptr) CloseHandle(event);
}

void CPcScReaderUiMgr::Log(const std::string& text) { m_pDebug->WriteText(text).WriteText("\n"); }

BOOL CPcScReaderUiMgr::Start(CPcScReaderContext* context) {
    Stop();
    m_pContext = context;
    if (context != nullptr && context->m_pDebug != nullptr) m_pDebug = context->m_pDebug;
    ClosePipe();
    ResetEvent(m_hStop);
    ResetEvent(m_hKeyPipeChanged);
    ResetEvent(m_hRelayEnded);
    if (context != nullptr) {
        m_bRelaying = true;
        m_relay = std::thread([this] { RelayKeys(); });
    }
    return 1;
}

void CPcScReaderUiMgr::Stop() {
    m_bRelaying = false;
    if (m_hStop != nullptr) SetEvent(m_hStop);
    if (!m_relay.joinable()) return;
    // The stop cancels the relay's key pipe wait. A wait that was about to begin when the stop came
    // has nothing to cancel yet: the cancel is asked again until the relay has ended.
    do {
        const HANDLE waited = m_hWaitedPipe.load();
        if (waited != nullptr) CancelIoEx(waited, nullptr);
    } while (WaitForSingleObject(m_hRelayEnded, kStopRetryMs) == WAIT_TIMEOUT);
    m_relay.join();
}

void CPcScReaderUiMgr::KeyPipeChanged() {
    if (m_hKeyPipeChanged != nullptr) SetEvent(m_hKeyPipeChanged);
}

void CPcScReaderUiMgr::RelayKeys() {
    CMemBlock extra(CPcScCtApiDll::kAnswerSize);
    const HANDLE stopOrChange[] = {m_hStop, m_hKeyPipeChanged};
    while (WaitForSingleObject(m_hStop, 0) != WAIT_OBJECT_0) {
        CPcScCtApiDll* ctApi = m_pContext->m_pCtApi;
        const HANDLE keyPipe = m_pContext->m_hKeyPipe;
        if (ctApi == nullptr || keyPipe == nullptr || keyPipe == INVALID_HANDLE_VALUE) {
            // No reader open: nothing can come until the CT-API opens its key pipe.
            WaitForMultipleObjects(2, stopOrChange, FALSE, INFINITE);
            continue;
        }
        // Woken by a word or a broken pipe; the stop cancels the wait, and the pipe's close ends it.
        m_hWaitedPipe = keyPipe;
        const BOOL ready = platform::WaitForPipeData(keyPipe, INFINITE);
        const DWORD error = GetLastError();
        m_hWaitedPipe = nullptr;
        if (!ready && error == ERROR_OPERATION_ABORTED) continue;
        DWORD waiting = 0;
        if (!ready || !PeekNamedPipe(keyPipe, nullptr, 0, nullptr, &waiting, nullptr) || waiting == 0) {
            // A broken pipe (or one closed under the wait): nothing comes until the CT-API opens it again.
            WaitForMultipleObjects(2, stopOrChange, FALSE, INFINITE);
            continue;
        }
        RelayOneWord(*ctApi, extra);
    }
    SetEvent(m_hRelayEnded);
}

BOOL CPcScReaderUiMgr::RelayOneWord(CPcScCtApiDll& ctApi, CMemBlock& extra) {
    std::lock_guard busy(m_relayBusy);
    extra.SetLength(0);
    const DWORD word = ctApi.ReadKeyPressed(extra);
    if (word == CPcScCtApiDll::kNoKey || word == CPcScCtApiDll::kNoContext) return FALSE;
    Log("SSM: KeyPressed <" + Hex(word) + ">");
    KeyPressed(word, extra);
    return TRUE;
}

BOOL CPcScReaderUiMgr::WaitKeysRelayed(DWORD timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Real time: the bound is on the relay's own work (a prompt's start among it), not a test clock's.
    while (m_bRelaying && m_pContext != nullptr) {
        if (!m_relayBusy.try_lock_until(deadline)) break;
        const HANDLE keyPipe = m_pContext->m_hKeyPipe;
        DWORD waiting = 0;
        const bool drained = keyPipe == nullptr || keyPipe == INVALID_HANDLE_VALUE ||
                             !PeekNamedPipe(keyPipe, nullptr, 0, nullptr, &waiting, nullptr) || waiting == 0;
        m_relayBusy.unlock();
        if (drained) return TRUE;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!m_bRelaying || m_pContext == nullptr) return TRUE;
    Log("UI-MGR: ## Key words not relayed within " + std::to_string(timeoutMs) + " ms");
    return FALSE;
}

BOOL CPcScReaderUiMgr::KeyPressed(DWORD word, const CMemBlock& extra) {
    Log("UI-MGR: KeyPressed <" + Hex(word) + ">");
    return SendKeyEvent(word, extra);
}

BOOL CPcScReaderUiMgr::SendKeyEventNoData(DWORD word) { return SendKeyEvent(word, CMemBlock(DWORD{0})); }

BOOL CPcScReaderUiMgr::SendKeyEvent(DWORD word, const CMemBlock& extra) {
    const DWORD c = word & 0xFFFF0000u;
    Log("UI-MGR: Locking Pipe (k=0x" + Hex(c) + ", tid=" + ThreadId() + ")");
    m_pipeLock.Lock();
    Log("UI-MGR: Pipe Locked (ret=1 tid=" + ThreadId() + ")");
    BOOL written = FALSE;
    try {
        if (IsStartWord(c)) {
            Log("UI-MGR: Is candidate for starting pipe <0x" + Hex(c) + ">");
            if (!IsConnected()) StartUiProcess(kModePrompt, extra);
        } else if (IsStackStartWord(c)) {
            Log("UI-MGR: Is candidate for starting pipe (Stack Sign) <0x" + Hex(c) + ">");
            if (!IsConnected()) StartUiProcess(kModeStackPin, extra);
        } else if (c == kSecoderWord) {
            Log("UI-MGR: Starting Secoder warning dialog");
            StartUiProcess(kModeSecoderInfo, extra);
        } else {
            Log("UI-MGR: Is NO candidate for starting pipe <0x" + Hex(c) + ">");
        }
        SetLastKeyPressed(word);
        if (!IsConnected()) {
            Log("UI-MGR: Not Connected...");
            Log("UI-MGR: UnLocking Pipe (1, tid=" + ThreadId() + ")");
            m_pipeLock.Unlock();
            Log("UI-MGR: Pipe Unlocked");
            return FALSE;
        }
        written = WriteWord(word, extra);
        if (IsStopWord(c)) {
            Log("UI-MGR: Closing Pipe...");
            ClosePipe();
        }
    } catch (const std::exception& e) {
        Log(std::string("UI-MGR: #Error Exception(") + e.what() + ")");
    }
    Log("UI-MGR: UnLocking Pipe (2, tid=" + ThreadId() + ")");
    m_pipeLock.Unlock();
    Log("UI-MGR: Pipe Unlocked");
    return written;
}

BOOL CPcScReaderUiMgr::WriteWord(DWORD word, const CMemBlock& extra) {
    // The word as given, except that extra bytes always carry their count (the secoder word has
    // none of its own), so the prompt never reads them as words.
    const DWORD count = extra.GetLength();
    if (count > 0) word = (word & 0xFFFF0000u) | 0x8000u | (count > 0x7FFF ? 0x7FFFu : count);
    if (!m_pipe.Send(word, extra.GetData(), count)) {
        const DWORD error = GetLastError();
        if (count == 0) {
            Log("UI-MGR: #Fehler beim Schreiben des KeyEvents <" + Hex(word) + "> in die NamedPipe (ERR: " +
                std::to_string(error) + " )");
        } else {
            Log("UI-MGR: #Fehler beim Schreiben der ExtraDaten in die NamedPipe (ERR: " + std::to_string(error) + " )");
        }
        // A prompt that stopped reading (or is gone) would hold every later writer: it loses its pipe.
        ClosePipe();
        return FALSE;
    }
    Log("UI-MGR: Key <" + Hex(word) + ">( 4 bytes) -> NamedPipe");
    if (count > 0) {
        Log("UI-MGR: ExtraData " + std::to_string(count) + " bytes");
        Log("UI-MGR: ExtraData " + std::to_string(count > 0x7FFF ? 0x7FFF : count) + " bytes written -> NamedPipe");
    }
    return TRUE;
}

void CPcScReaderUiMgr::SetLastKeyPressed(DWORD word) {
    if ((word >= 0x10100000 && word <= 0x10100003) || word == 0x101000FE) {
        Log("UI-MGR: Setting LastKeyPressed <0x" + Hex(word) + ">");
        m_nLastKeyPressed = word;
    }
}

DWORD CPcScReaderUiMgr::GetLastKeyPressed() { return m_nLastKeyPressed.exchange(kNoKey); }

void CPcScReaderUiMgr::ResetLastKeyPressed() { m_nLastKeyPressed = kNoKey; }

BOOL CPcScReaderUiMgr::ShowPinTestDialog(CDebugOutput* debug) {
    if (debug != nullptr) m_pDebug = debug;
    StartUiProcess(kModePinTest, CMemBlock(DWORD{0}));
    return 1;
}

std::string CPcScReaderUiMgr::GetNotShownReason() const {
    PipeLockHold hold(m_pipeLock);
    return m_sNotShown;
}

std::string CPcScReaderUiMgr::GetNotShownKind() const {
    PipeLockHold hold(m_pipeLock);
    return m_sNotShownKind;
}

void CPcScReaderUiMgr::NotShown(const char* kind, const std::string& reason) {
    m_sNotShown = reason;
    m_sNotShownKind = kind;
    Log("UI-MGR: ## PIN prompt not shown: " + reason);
    // Also where it is read without the service's own log switched on: the root's event log.
    if (HANDLE source = RegisterEventSourceA(nullptr, "cardsvc")) {
        const std::string text = "PIN prompt not shown: " + reason;
        const char* strings[] = {text.c_str()};
        ReportEventA(source, EVENTLOG_WARNING_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
        DeregisterEventSource(source);
    }
}

void CPcScReaderUiMgr::ScreenNotReached(const std::string& reason) {
    NotShown(platform::ConsoleUserId() ? kNoDisplay : kNoConsoleUser, reason);
}

void CPcScReaderUiMgr::EndedAtOnce(DWORD exitCode) {
    const std::string reason = "cardprompt ended at once (exit code " + std::to_string(exitCode);
    if (const std::string screen = ScreenUnreachableReason(); !screen.empty()) return ScreenNotReached(reason + "): " + screen);
    if (exitCode == kPromptExitNoDesktop)
        return NotShown(kNoScreen, reason + "): the display could not be reached from the console user's session");
    if (exitCode == kPromptExitNotConsoleUser) return NotShown(kNotStarted, reason + "): it did not run as the console user");
    NotShown(kEndedAtOnce, reason + "); its log says why");
}

BOOL CPcScReaderUiMgr::IsWinlogonSession(CDebugOutput* debug) {
    if (debug != nullptr) debug->WriteText("UI-MGR: Check Vista Login Session\n");
    return platform::ConsoleUserId() ? FALSE : TRUE;
}

std::string CPcScReaderUiMgr::GetCommandLine() const {
    PipeLockHold hold(m_pipeLock);
    return m_sCommandLine;
}

BOOL CPcScReaderUiMgr::StartUiProcess(int mode, const CMemBlock& extra) {
    PipeLockHold hold(m_pipeLock);
    const bool withPipe = mode == kModePrompt || mode == kModeStackPin;
    if (mode == kModeStackPin && IsWinlogonSession(m_pDebug)) {
        Log("UI-MGR: Input Session is Winlogon Session -> Skip");
        return 0;
    }
    Log("UI-MGR: Start UI Process in User Session");
    m_sNotShown.clear();
    m_sNotShownKind.clear();
    // Never on the service's own account: nobody at the console means no prompt, and the PIN
    // entry goes on in the reader.
    const auto user = ConsoleUserForStart("UI-MGR: ", *m_pDebug);
    if (!user) {
        ScreenNotReached(ScreenUnreachableReason());
        if (withPipe) ClosePipe();
        return FALSE;
    }
    // The prompt never runs as root (the prompt itself refuses it, and a root session would see the
    // PIN entry with every right on the machine): a console user that is root gets none, as nobody.
    if (*user == 0) {
        NotShown(kConsoleUserRoot, kConsoleUserIsRoot);
        if (withPipe) ClosePipe();
        return FALSE;
    }
    // Started all the same (the program decides whether it finds a screen), but the log says first
    // what speaks against it.
    if (const std::string screen = ScreenUnreachableReason(); !screen.empty()) Log("UI-MGR: ## " + screen);
    std::string pipeName;
    if (withPipe) {
        ForgetProcess();
        if (!CreatePipe()) return FALSE;
        pipeName = m_pipe.GetName();
    } else {
        pipeName = mode == kModePinTest ? "TEST" : "SECODER_INFO";
    }
    const std::string reader =
        m_pContext != nullptr && !m_pContext->m_sDisplayName.empty() ? m_pContext->m_sDisplayName : kUnboundReaderName;
    const std::string data = extra.GetHexText();
    m_sCommandLine = std::string(kPromptProgram) + " -p " + pipeName + " -d \"" + data + "\" -r \"" + reader + "\"";
    Log("UI-MGR: Command line <" + m_sCommandLine + ">");

    // A command line without the program's folder finds the prompt beside the service, in the system
    // folder, where the suite installs both.
    const std::string program = std::string(platform::kSystemFolder) + "\\" + kPromptProgram;
    // The file checked is the file started: only a program nobody but the machine's owners could
    // have put there runs on the user's screen.
    std::string why;
    platform::TrustedProgram opened = platform::OpenTrustedProgram(program, why);
    if (!opened.fd) {
        Log("UI-MGR: " + why);
        Log("UI-MGR: Process NOTstarted!");
        NotShown(kNotStarted, "cardprompt not started: " + why);
        if (withPipe) ClosePipe();
        return FALSE;
    }
    const std::vector<std::string> argv{program, "-p", pipeName, "-d", data, "-r", reader};
    HANDLE process = nullptr;
    DWORD pid = 0;
    if (!StartAsConsoleUser(argv, opened.fd.Get(), *user, "UI-MGR: ", *m_pDebug, &process, &pid)) {
        const DWORD error = GetLastError();
        NotShown(kNotStarted, "cardprompt not started as the console user (uid " + std::to_string(*user) + "): error " +
                 std::to_string(error) + " (" + platform::ErrorText(error) + ")" +
                 (error == ERROR_ACCESS_DENIED ? ": the service runs neither as root nor as that user" : ""));
        if (withPipe) ClosePipe();
        return FALSE;
    }
    if (!withPipe) {
        // A pipe-less prompt runs on its own; the process of a connected prompt stays the one kept.
        // A PIN test that ends at once found no screen: the caller hears why. (The secoder notice
        // ends at once by design when it was shown before.)
        if (mode == kModePinTest && WaitForSingleObject(process, kEndedAtOnceMs) == WAIT_OBJECT_0) {
            DWORD code = 0;
            GetExitCodeProcess(process, &code);
            EndedAtOnce(code);
        }
        CloseHandle(process);
        return TRUE;
    }
    m_hProcess = process;
    m_nProcessId = pid;
    return WaitPipeConnected();
}

BOOL CPcScReaderUiMgr::CreatePipe() {
    ClosePipe();
    const auto user = platform::ConsoleUserId();
    if (!user || !m_pipe.Create(*user, "cardprompt_")) {
        Log("UI-MGR:  Pipe kann nicht erstellt werden <" + std::to_string(GetLastError()) + ">");
        return FALSE;
    }
    m_sPipeName = m_pipe.GetName();
    Log("UI-MGR: Pipe erstellt <" + m_sPipeName + ">");
    return TRUE;
}

BOOL CPcScReaderUiMgr::WaitPipeConnected() {
    Log("UI-MGR: Wait Pipe Connected <n=" + m_sPipeName + ">");
    if (!IsUiProcessActive()) return 0;
    for (int attempt = 1;; ++attempt) {
        const CPromptPipe::Connection state = m_pipe.Connect();
        if (state == CPromptPipe::Connection::Connected) break;
        if (state == CPromptPipe::Connection::Gone || attempt >= kConnectTries || !IsUiProcessActive()) {
            Log("UI-MGR: Pipe Connect Timeout");
            DWORD code = 0;
            if (m_hProcess != nullptr && GetExitCodeProcess(m_hProcess, &code) && code != STILL_ACTIVE)
                EndedAtOnce(code);
            else
                NotShown(kNotStarted, "cardprompt did not connect to its pipe");
            ClosePipe();
            return 0;
        }
        if (attempt == 1 || attempt % 100 == 0)
            Log("UI-MGR: Pipe NOT Connected! <" + std::to_string(attempt) + "> <" + std::to_string(GetLastError()) + ">");
        // Real time: the bound is on another process's start, which no test clock moves.
        std::this_thread::sleep_for(std::chrono::milliseconds(kConnectStepMs));
    }
    // Only the program started here may read the words (a PIN's key count among them).
    const DWORD client = m_pipe.ClientProcessId();
    if (client == 0 || client != m_nProcessId) {
        Log("UI-MGR: ## Pipe client <" + std::to_string(client) + "> is not the started prompt <" +
            std::to_string(m_nProcessId) + ">");
        ClosePipe();
        return 0;
    }
    Log("UI-MGR: Pipe Connected");
    m_bConnected = TRUE;
    if (!SendKeyEventNoData(kHelloWord)) return 0;
    return TRUE;
}

BOOL CPcScReaderUiMgr::IsUiProcessActive() {
    if (m_hProcess == nullptr) return FALSE;
    DWORD code = 0;
    if (!GetExitCodeProcess(m_hProcess, &code)) {
        Log("UI-MGR: Can't get process info (e=" + std::to_string(GetLastError()) + ")");
        return FALSE;
    }
    if (code == STILL_ACTIVE) return TRUE;
    Log("UI-MGR: UI Process terminated with exit code 0x" + Hex(code));
    return FALSE;
}

BOOL CPcScReaderUiMgr::IsConnected() {
    PipeLockHold hold(m_pipeLock);
    if (!m_pipe.IsOpen()) return FALSE;
    if (!m_bConnected) return FALSE;
    if (!IsUiProcessActive()) return FALSE;
    // A prompt that connected and left again leaves the pipe broken: the next start makes a new one.
    return m_pipe.Connect() == CPromptPipe::Connection::Connected ? TRUE : FALSE;
}

void CPcScReaderUiMgr::ForgetProcess() {
    if (m_hProcess != nullptr) CloseHandle(m_hProcess);
    m_hProcess = nullptr;
    m_nProcessId = 0;
}

BOOL CPcScReaderUiMgr::ClosePipe() {
    PipeLockHold hold(m_pipeLock);
    m_bConnected = FALSE;
    if (!m_pipe.IsOpen()) {
        ForgetProcess();
        return 0;
    }
    Log("UI-MGR: Close Pipe");
    m_pipe.Close();
    ForgetProcess();
    return 1;
}
