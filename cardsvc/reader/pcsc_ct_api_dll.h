// The service's access to one reader through its CT-API library: the lock that serialises every use
// of the reader inside the service, the open state, the logged exchanges (PIN data masked), the
// activation counter, the application protection code, the key pipe and a few reader commands.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "common/cardaccess/ctapi_dll.h"
#include "common/data/mem_block.h"
#include "cardsvc/base/critical_section_ex.h"
#include "platform/base/handle.h"

struct CPcScReaderContext;

class CPcScCtApiDll : public CCtapiDll {
public:
    // Answers of up to this many bytes are taken.
    static constexpr WORD kAnswerSize = 8196;
    // The second, long try of Lock.
    static constexpr DWORD kLockWaitMs = 260000;
    static constexpr DWORD kNoKey = 0x101000FF;
    static constexpr DWORD kNoContext = 0x101000FE;
    // Error id of a library that cannot be loaded.
    static constexpr int kErrLoad = 100;

    CPcScCtApiDll() = default;
    ~CPcScCtApiDll() override;

    int Reset(int unit = 0) override;
    int ColdReset(int unit = 0) override;
    int RequestICC(int unit = 0) override;
    int DeactivateICC(int unit = 0) override;
    // The card's answer to reset like GetAtr, counted as an activation and logged.
    virtual BOOL GetAtrLogged(int unit, BYTE* answer, WORD* length, WORD* statusWord = nullptr);

    void SetContext(CPcScReaderContext* context) { m_pContext = context; }
    CPcScReaderContext* GetContext() const { return m_pContext; }
    // Loads the library named in the context; with failHard a failure raises error 100.
    BOOL LoadDll(BOOL failHard);
    BOOL Lock();
    void Unlock();
    BOOL Open();
    BOOL Close();
    BOOL IsOpen() const { return m_bOpen.load(); }
    // Events set each time the connection opens or closes: the slots that share it wait on them.
    void AddOpenWatcher(HANDLE event);
    void RemoveOpenWatcher(HANDLE event);
    signed char GetLastResult() const { return m_nLastResult; }
    // One exchange with the protection and activation rules; TRUE when the CT-API result is 0.
    BOOL Data(BYTE& dad, BYTE& sad, const CMemBlock& command, CMemBlock& answer);
    // Whether an exchange since the last clearing answered a secret (a DECIPHER's plaintext): the
    // request that carried it logs its answer masked.
    bool SecretAnswered() const { return m_bSecretAnswered.load(); }
    void ClearSecretAnswered() { m_bSecretAnswered = false; }
    // One key word from the key pipe; kNoKey when none waits.
    DWORD ReadKeyPressed(CMemBlock& extra);
    std::string GetReaderIdText(int slot);
    BOOL GetModuleStoreState(CMemBlock& out);
    BOOL GetModuleStoreInfo(CMemBlock& out);
    BOOL GetReaderInfo(CMemBlock& out);
    BOOL SetDisplayContrast(BYTE value);
    BOOL SetDisplayBacklight(BYTE value);
    void IncrementActivationId();
    // The application-protection code belongs to the user that set it (`user`): another user's set or
    // verify is refused without touching the code or the card (FALSE, and `refused` true when given).
    // Codes that come through the reader's attributes carry kReaderAttributeUser; whose they are, the
    // resource manager tells.
    static constexpr DWORD kReaderAttributeUser = 0xFFFFFFFFu;
    BOOL SetAuthCode(const CMemBlock& code, DWORD user, bool* refused = nullptr);
    BOOL VerifyAuthCode(const CMemBlock& code, DWORD user, bool* refused = nullptr);
    void ResetAuthCode();
    BOOL ResetIfAuthCodeActive();

private:
    void Log(const std::string& text) const;
    BOOL TerminalCommand(const char* hex, CMemBlock& out);
    // Empties the stored code (its bytes wiped).
    void WipeAuthCode();

    void SetOpen(BOOL open);
    // Tells the reader's key relay that the context's key pipe was opened or closed.
    void KeyPipeChanged();

    CCriticalSectionEx m_lock;
    std::atomic<BOOL> m_bOpen{FALSE};
    std::atomic<bool> m_bSecretAnswered{false};
    std::mutex m_watchersLock;
    std::vector<HANDLE> m_openWatchers;
    signed char m_nLastResult = 0;
    CPcScReaderContext* m_pContext = nullptr;
};
