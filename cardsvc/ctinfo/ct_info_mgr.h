// CCtInfoMgr: the executor of the control requests (CtInfoRequest) that CtApiObj::Info hands
// over: a request name and an XML text in, an answer text and a Win32 number out. The handlers of
// the 30 requests, the setters' registry writes, the reader reopen, suspend and display requests;
// the three large answer documents are built in ct_info_answers.cpp. Not the client side.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "cardsvc/ctinfo/caller_rights.h"
#include "cardsvc/threads/pcsc_thread_mgr.h"
#include "common/system/debug_output.h"

class CCtInfoMgr {
public:
    // What other parts of the service do for some requests; each may be missing (then nothing
    // happens and the request still answers as the table says).
    // Why the PIN test's prompt showed nothing: a kind the device manager says in its own language,
    // and the service's text for its log. Both empty when it was shown.
    struct PromptNotShown {
        std::string kind;
        std::string reason;
    };
    struct Hooks {
        std::function<PromptNotShown(CDebugOutput*)> showPinTestDialog;
        std::function<void(DWORD seconds)> setCallingHomeInterval;
        std::function<void(DWORD startDelayMs)> startVirtualSerialPort;
        std::function<void()> stopVirtualSerialPort;
        std::function<BOOL()> isVirtualSerialPortOpen;
    };

    // The request results (Win32 numbers).
    static constexpr DWORD kDone = 0;
    static constexpr DWORD kPolicySet = 1;
    static constexpr DWORD kAccessDenied = 5;
    static constexpr DWORD kInvalidParameter = 87;
    static constexpr DWORD kWaitTimeout = 258;
    static constexpr DWORD kException = 1064;
    static constexpr DWORD kNoReader = 1814;
    static constexpr int kRequestCount = 30;
    // How long CT_SUSPEND waits for the reader's CT-API to close.
    static constexpr DWORD kSuspendWaitMs = 5000;

    explicit CCtInfoMgr(CPcScThreadMgr* threads = nullptr);
    virtual ~CCtInfoMgr();
    CCtInfoMgr(const CCtInfoMgr&) = delete;
    CCtInfoMgr& operator=(const CCtInfoMgr&) = delete;

    void SetDebugOutput(CDebugOutput* debug) { m_pDebug = debug != nullptr ? debug : &m_noOutput; }
    CDebugOutput& Debug() { return *m_pDebug.load(); }
    void SetThreadMgr(CPcScThreadMgr* threads) { m_pThreads = threads; }
    void SetHooks(Hooks hooks) { m_hooks = std::move(hooks); }

    // Runs the request's handler; an unknown name leaves the text as it is and answers 0. A
    // changing request from a caller who may not change the machine answers 5 and changes nothing.
    // Exceptions of lower layers leave it (the caller answers them).
    DWORD Dispatch(const std::string& name, std::string& text, const CtInfoCaller& caller);
    DWORD Dispatch(const std::string& name, std::string& text) {
        return Dispatch(name, text, CtInfoCaller::InProcess());
    }

    // The request names in table order.
    static const char* RequestName(int index);

    // Ends every show-auth thread (joined); the destructor does it too.
    void JoinShowAuthThreads();

private:
    DWORD FirmwareUpdate(std::string& text, const CtInfoCaller& caller);
    DWORD EnableScPnp(std::string& text);
    DWORD SuspendCt(std::string& text, BOOL suspend, const CtInfoCaller& caller);
    DWORD SetDisplayLevel(std::string& text, BOOL contrast);
    DWORD GetDisplayLevel(std::string& text, BOOL contrast);
    DWORD SetParam(const std::string& text, const char* element, const char* valueName, BOOL isDword,
                   const CtInfoCaller& caller);
    DWORD SetLanguage(const std::string& text, const CtInfoCaller& caller);
    DWORD SetSupportPcSc(const std::string& text, const CtInfoCaller& caller);
    DWORD SetDisplayTimeout(std::string& text);
    DWORD SetReaderBuzzer(std::string& text);
    DWORD ShowAuth(std::string& text);
    DWORD SetChRestart(std::string& text);
    void ReopenReaders();
    // Runs `act` for each reader whose ReaderId is `readerType` (51: every reader) and whose CT-API
    // is open, the others logged as skipped ("INFO: Skip reader <id" and `skipEnd`); how often
    // `act` answered true.
    int ForSelectedOpenReaders(int readerType, const char* skipEnd,
                               const std::function<bool(CPcScReaderContext&, IReaderAccess&)>& act);
    void ShowAuthThread(CPcScReaderContext* context);

    // The answers (ct_info_answers.cpp).
    DWORD GetConnectedReaders(std::string& text);
    DWORD GetPnpId(std::string& text);
    DWORD GetSysConfig(std::string& text);
    DWORD GetWinscardProcessList(std::string& text, const CtInfoCaller& caller);

    void Log(const std::string& line);

    CPcScThreadMgr* m_pThreads;
    CDebugOutputDummy m_noOutput;
    std::atomic<CDebugOutput*> m_pDebug{&m_noOutput};
    Hooks m_hooks;
    // The show-auth threads: owned here and joined, finished ones on the next request.
    std::mutex m_authLock;
    struct AuthThread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::list<AuthThread> m_authThreads;
};
