// The reader's prompt manager: relays the reader's key words to the prompt program, starts that
// program in the console user's session when an operation begins, and closes its pipe at the end.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "cardsvc/base/critical_section_ex.h"
#include "cardsvc/prompt/prompt_pipe.h"
#include "common/data/mem_block.h"
#include "common/system/debug_output.h"
#include "platform/base/handle.h"
#include "platform/base/win_types.h"

class CPcScCtApiDll;
struct CPcScReaderContext;

class CPcScReaderUiMgr {
public:
    static constexpr DWORD kNoKey = 0x101000FF;
    static constexpr DWORD kHelloWord = 0xF0010000;
    static constexpr DWORD kSecoderWord = 0xF0200000;
    static constexpr DWORD kStackPinCountWord = 0x80148004;
    // Start modes of StartUiProcess.
    static constexpr int kModePrompt = 0;
    static constexpr int kModeStackPin = 1;
    static constexpr int kModePinTest = 2;
    static constexpr int kModeSecoderInfo = 3;
    // The connect wait: this many tries, 10 ms apart.
    static constexpr int kConnectTries = 500;
    // The reader name of a manager bound to no reader (the PIN test of the control request).
    static constexpr char kUnboundReaderName[] = "VARNOX Kavira";
    // Why no prompt starts for a console user that is root.
    static constexpr char kConsoleUserIsRoot[] = "the console user is root (uid 0): the PIN prompt never runs as root";
    // The kinds of reason a start showed no prompt, as the PIN test's answer names them (the device
    // manager says each in its own language; the text stays the log's).
    static constexpr char kNoConsoleUser[] = "NO_CONSOLE_USER";
    static constexpr char kNoDisplay[] = "NO_DISPLAY";
    static constexpr char kConsoleUserRoot[] = "CONSOLE_USER_ROOT";
    static constexpr char kNotStarted[] = "NOT_STARTED";
    static constexpr char kNoScreen[] = "NO_SCREEN";
    static constexpr char kEndedAtOnce[] = "ENDED_AT_ONCE";

    // `debug`: the channel until Start binds a reader's (none: no log).
    explicit CPcScReaderUiMgr(CDebugOutput* debug = nullptr);
    // Stops the relay and closes the pipe.
    virtual ~CPcScReaderUiMgr();
    CPcScReaderUiMgr(const CPcScReaderUiMgr&) = delete;
    CPcScReaderUiMgr& operator=(const CPcScReaderUiMgr&) = delete;

    // Binds the manager to the reader and starts the key relay; 1.
    BOOL Start(CPcScReaderContext* context);
    // Ends the key relay and waits for its thread.
    void Stop();
    // The reader's key pipe (the context's) was opened or closed: a relay waiting for one looks again.
    void KeyPipeChanged();

    // Writes one word (and its extra bytes) into the prompt pipe, starting the prompt program first
    // when the word begins an operation, and closing the pipe when it ends one. TRUE when written.
    BOOL SendKeyEvent(DWORD word, const CMemBlock& extra);
    BOOL SendKeyEventNoData(DWORD word);
    // A word read from the reader's key pipe: logged, then SendKeyEvent.
    BOOL KeyPressed(DWORD word, const CMemBlock& extra);
    // Starts the prompt program's PIN test ("TEST", no pipe) with `debug` as channel; 1.
    BOOL ShowPinTestDialog(CDebugOutput* debug);
    // Why the last start showed no prompt (nobody at the screen, no display, the program not
    // started or ended at once), as the log says it; empty when it was shown.
    std::string GetNotShownReason() const;
    // The kind of that reason (one of the k... names above); empty when it was shown.
    std::string GetNotShownKind() const;

    // Remembers 0x10100000..0x10100003 and 0x101000FE; other words leave the last one.
    void SetLastKeyPressed(DWORD word);
    // The last key word, which is then forgotten (kNoKey).
    DWORD GetLastKeyPressed();
    void ResetLastKeyPressed();
    // Waits, at most `timeoutMs`, until the relay has taken every word the reader's key pipe holds
    // (TRUE; also when no relay runs). The reader writes an entry's key words before its answer, so
    // after this the key that ended the entry can be remembered without a late word replacing it.
    BOOL WaitKeysRelayed(DWORD timeoutMs);

    // Closes the prompt pipe (what was written stays readable); 1 when there was one.
    BOOL ClosePipe();
    // Whether the program this manager started is connected to the current pipe.
    BOOL IsConnected();
    // Starts the prompt program in `mode` with the extra bytes as its data; TRUE when started (and,
    // with a pipe, connected).
    BOOL StartUiProcess(int mode, const CMemBlock& extra);
    // The command line of the last start (for the log and the tests).
    std::string GetCommandLine() const;

    // Whether the console has no user logged on (the logon screen): no prompt is shown then.
    static BOOL IsWinlogonSession(CDebugOutput* debug = nullptr);

private:
    void Log(const std::string& text);
    void RelayKeys();
    // Reads one word from the key pipe and relays it; FALSE when none came.
    BOOL RelayOneWord(CPcScCtApiDll& ctApi, CMemBlock& extra);
    BOOL CreatePipe();
    BOOL WaitPipeConnected();
    BOOL IsUiProcessActive();
    // Logs why no prompt is shown and keeps it, and its kind, for GetNotShownReason.
    void NotShown(const char* kind, const std::string& reason);
    // Nobody at the screen or no display: the kind and the text of ScreenUnreachableReason.
    void ScreenNotReached(const std::string& reason);
    // What a started prompt that ended at once gives (its exit code, what speaks against a screen).
    void EndedAtOnce(DWORD exitCode);
    // Writes the word and its bytes; a write that fails or cannot finish in time closes the pipe.
    BOOL WriteWord(DWORD word, const CMemBlock& extra);
    void ForgetProcess();

    std::atomic<DWORD> m_nLastKeyPressed{kNoKey};
    // Held by the relay from reading a word until it is remembered and written.
    std::timed_mutex m_relayBusy;
    std::atomic<bool> m_bRelaying{false};
    std::string m_sPipeName;
    CPromptPipe m_pipe;
    HANDLE m_hStop = nullptr;
    // Automatic reset: set by KeyPipeChanged.
    HANDLE m_hKeyPipeChanged = nullptr;
    // Set by the relay as it ends.
    HANDLE m_hRelayEnded = nullptr;
    // The key pipe the relay waits on (null while it waits on none): the one a stop cancels.
    std::atomic<HANDLE> m_hWaitedPipe{nullptr};
    CPcScReaderContext* m_pContext = nullptr;
    std::string m_sCommandLine;
    std::string m_sNotShown;
    std::string m_sNotShownKind;
    mutable CCriticalSectionEx m_pipeLock;
    CDebugOutput* m_pDebug = nullptr;
    CDebugOutputDummy m_noOutput;
    HANDLE m_hProcess = nullptr;
    DWORD m_nProcessId = 0;
    BOOL m_bConnected = FALSE;
    std::thread m_relay;
};
