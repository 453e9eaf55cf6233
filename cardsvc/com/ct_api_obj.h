// CtApiObj: a client's CT-API access to a reader the service holds (bound by its CT port with
// Init, hex-text commands with Data, the card released with destinations 200 and 201), and the
// control requests (Info). Results in HRESULT form, Info's as plain Win32 numbers.
#pragma once

#include <memory>

#include "cardsvc/com/com_interfaces.h"
#include "cardsvc/com/com_object.h"
#include "cardsvc/ctinfo/caller_rights.h"
#include "cardsvc/reader/pcsc_reader_context.h"
#include "common/system/debug_output.h"

class CPcScThreadMgr;
class CCtInfoMgr;

// Holds the bound context and the thread manager's generation it was found under: a context of an
// earlier generation is gone, and the object then counts as unbound.
class CLockMgr {
public:
    virtual ~CLockMgr() = default;
    void set(CPcScReaderContext* context, DWORD generation) {
        m_pContext = context;
        m_nGeneration = generation;
    }
    CPcScReaderContext* context() const { return m_pContext; }
    DWORD generation() const { return m_nGeneration; }

private:
    CPcScReaderContext* m_pContext = nullptr;
    DWORD m_nGeneration = 0;
};

class CCtApiObj final : public CComObjectBase<ICtApiObj, IID_ICtApiObj> {
public:
    // Win32 numbers of the results.
    static constexpr DWORD kNoReaderThread = 21;
    static constexpr DWORD kCtFailed = 1117;
    static constexpr DWORD kCtNotOpen = 1167;
    static constexpr DWORD kNotBound = 1200;
    // Another client process holds the reader (the CT-API's busy result to its program).
    static constexpr DWORD kReaderBusy = 170;
    static constexpr WORD kPresenceTestCtn = 5500;

    // On the service's thread manager and executor.
    CCtApiObj();
    CCtApiObj(CPcScThreadMgr* threads, CCtInfoMgr* info);

    HRESULT Init(USHORT p_nCtn, USHORT p_nPort, BSTR p_zInfo) override;
    HRESULT Close(USHORT p_nCtn) override;
    HRESULT Data(USHORT p_nCtn, BYTE* p_pnDad, BYTE* p_nSad, BSTR p_aDataIn, BSTR* p_aDataOut) override;
    HRESULT Info(BSTR p_zTag, BSTR* p_zData) override;

    // Who called the method running now: the call's credentials, or this process for a call that
    // did not come through COM.
    static CtInfoCaller CurrentCaller();

private:
    HRESULT InitBound(USHORT ctn, USHORT port, BSTR info);
    HRESULT DataBound(USHORT ctn, BYTE* dad, BYTE* sad, BSTR dataIn, BSTR* dataOut);
    // The bound context when it still lives; call with the thread manager's use lock held.
    CPcScReaderContext* BoundContext() const;
    // The bound context when it still lives and the process that bound it holds the reader there.
    CPcScReaderContext* HeldContext() const;
    void Log(const std::string& text);
    void OpenChannel();

    CPcScThreadMgr* m_pThreads;
    CCtInfoMgr* m_pInfo;
    CLockMgr m_lockMgr;
    WORD m_nPort = 0;
    // The client process whose Init bound the object (0: none).
    DWORD m_nClientPid = 0;
    std::unique_ptr<CDebugOutput> m_pDebug;
};
