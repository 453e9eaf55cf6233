// SigAllObj: the signature application's view of a reader: its activation id, the card state and
// the application protection code that ties a signature operation to one client. Results are
// plain Win32 numbers.
#pragma once

#include <memory>

#include "cardsvc/com/com_interfaces.h"
#include "cardsvc/com/com_object.h"
#include "cardsvc/reader/pcsc_reader_context.h"
#include "common/system/debug_output.h"

class CPcScThreadMgr;

class CSigAllObj final : public CComObjectBase<ISigAllObj, IID_ISigAllObj> {
public:
    static constexpr DWORD kNoReaderThread = 21;
    static constexpr DWORD kNotInitialised = 200;
    static constexpr DWORD kException = 1064;
    static constexpr DWORD kInitTwice = 1247;

    CSigAllObj();
    explicit CSigAllObj(CPcScThreadMgr* threads);

    HRESULT Init(ULONG p_nReaderId) override;
    HRESULT Close() override;
    HRESULT GetActivationId(ULONG* p_pnActivationID) override;
    HRESULT get_m_nCardStatus(LONG* pVal) override;
    HRESULT GetCardStatus(ULONG* p_pnCardStatus) override;
    HRESULT IncrementActivationId() override;
    HRESULT SetAuthCode(BSTR p_aRegCode) override;
    HRESULT VerifyAuthCode(BSTR p_aRegCode) override;

private:
    // Runs `use` with the reader's access when Init found a context that still lives; 200 otherwise.
    template <typename Use>
    HRESULT WithReader(Use use);
    // Whether a CT-API client of another process than the caller's holds the reader: the card's
    // protection code and activation id are that client's then (under the thread manager's use lock).
    bool HeldByAnotherClient() const;
    void Log(const std::string& text);

    CPcScThreadMgr* m_pThreads;
    DWORD m_nReaderId = 0;
    CPcScReaderContext* m_pContext = nullptr;
    DWORD m_nGeneration = 0;
    std::unique_ptr<CDebugOutput> m_pDebug;
};
