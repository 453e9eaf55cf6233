/*
 * Answers a client's calls about one reader. Init looks up the reader's context by port and
 * remembers it together with the thread manager's generation; the later card calls go through
 * WithReader, which checks that both still hold before it opens the reader's access and runs the
 * call's lambda. Calls that change the activation id or the protection code first ask whether
 * another process's CT-API client holds the reader. The error numbers are small positive values,
 * so SUCCEEDED() is true for them and clients must compare with 0.
 */
#include "cardsvc/com/sig_all_obj.h"

#include <cstdio>
#include <shared_mutex>

#include "cardsvc/com/ct_api_obj.h"
#include "cardsvc/com/service_objects.h"
#include "cardsvc/threads/pcsc_thread_mgr.h"
#include "common/cardaccess/reader_port_mgr.h"
#include "common/data/mem_block.h"
#include "common/system/create_debug_output.h"
#include "platform/com/bstr.h"

namespace {

std::string Hex(DWORD value) {
    char text[16];
    std::snprintf(text, sizeof text, "%X", value);
    return text;
}

// The protection code's bytes; the code itself never reaches a log.
CMemBlock CodeOf(BSTR text) {
    CMemBlock code;
    code.SetWipeOnFree();
    std::string hex = platform::com::Latin1FromBstr(text);
    code.SetHexString(hex, 4096);
    return code;
}

}  // namespace

CSigAllObj::CSigAllObj() : CSigAllObj(ServiceThreadMgr()) {}

CSigAllObj::CSigAllObj(CPcScThreadMgr* threads) : m_pThreads(threads) {}

// Text logged before the first Init has created the debug output is dropped.
void CSigAllObj::Log(const std::string& text) {
    if (m_pDebug) m_pDebug->Write(text.c_str(), TRUE);
}

// The reader id is stored before the lookup, so an Init that ends with 21 still counts as done:
// the next Init returns 1247 until Close is called.
HRESULT CSigAllObj::Init(ULONG p_nReaderId) {
    if (!m_pDebug) {
        char name[32];
        // Only the low 16 bits of the id go into the name: 0x10002 gives SIGALL_2.
        std::snprintf(name, sizeof name, "SIGALL_%d", static_cast<int>(p_nReaderId & 0xFFFF));
        m_pDebug = CreateDebugOutput(CReaderPortMgr::kProductKey, name);
        Log(std::string("Kavira PCSC Service: ") + __DATE__ + " " + __TIME__ + " - (RELEASE)");
    }
    if (m_nReaderId != 0) return kInitTwice;
    DWORD result = 0;
    try {
        m_nReaderId = p_nReaderId;
        Log("INIT (" + std::to_string(p_nReaderId) + ")");
        if (m_pThreads != nullptr) {
            // Pointer and generation are read under one hold of the use lock, so they belong to
            // the same set of reader threads.
            auto use = m_pThreads->UseContexts();
            m_pContext = m_pThreads->FindContextByPort(static_cast<CtPortNumber>(p_nReaderId));
            m_nGeneration = m_pThreads->GetGeneration();
        }
        if (m_pContext != nullptr) {
            Log(" - GetThreadData...OK");
        } else {
            Log(" - GetThreadData...FEHLER");
            Log(" -> Leser nicht konfiguriert oder keine Zuordnung m\xF6glich");
            result = kNoReaderThread;
        }
    } catch (...) {
        result = kException;
    }
    Log("INIT (" + std::to_string(result) + ")");
    return static_cast<HRESULT>(result);
}

// Looks only at the reader id, so it also resets an object whose Init found no context.
HRESULT CSigAllObj::Close() {
    if (m_nReaderId == 0) return kNotInitialised;
    Log("CLOSE ()");
    m_nReaderId = 0;
    m_pContext = nullptr;
    return 0;
}

template <typename Use>
HRESULT CSigAllObj::WithReader(Use use) {
    // The order matters: the use lock is taken first, then the generation is compared, and only
    // then is m_pContext dereferenced, since after a generation change the pointer may refer to a
    // destroyed context. Exceptions end here as 1064, so none leaves through the COM interface.
    try {
        if (m_nReaderId == 0 || m_pContext == nullptr || m_pThreads == nullptr) return kNotInitialised;
        auto lock = m_pThreads->UseContexts();
        // The thread manager destroyed the reader threads Init found (power events).
        if (m_pThreads->GetGeneration() != m_nGeneration) return kNotInitialised;
        // Declared after the lock, so it is destroyed before the lock is released.
        ReaderAccess access(*m_pContext);
        return use(*access);
    } catch (...) {
        return kException;
    }
}

// Dereferences m_pContext unchecked, so call it only inside a WithReader lambda. With process 100
// holding the reader, a caller in 100 gets false and one in 200 gets true; with no holder the
// answer is false.
bool CSigAllObj::HeldByAnotherClient() const {
    return m_pContext->CtApiClientHolds() && !m_pContext->HeldByCtApiClient(CCtApiObj::CurrentCaller().m_nProcessId);
}

HRESULT CSigAllObj::GetActivationId(ULONG* p_pnActivationID) {
    return WithReader([&](IReaderAccess& reader) -> HRESULT {
        if (p_pnActivationID != nullptr) *p_pnActivationID = reader.GetActivationId();
        return 0;
    });
}

HRESULT CSigAllObj::get_m_nCardStatus(LONG*) {
    return WithReader([](IReaderAccess&) -> HRESULT { return 0; });
}

HRESULT CSigAllObj::GetCardStatus(ULONG* p_pnCardStatus) {
    return WithReader([&](IReaderAccess& reader) -> HRESULT {
        // 0 means a card is inserted, 1 that none was found.
        const ULONG status = reader.WaitCardInserted(10) ? 0 : 1;
        if (p_pnCardStatus != nullptr) *p_pnCardStatus = status;
        Log("GetCardStatus(" + Hex(status) + ")");
        return 0;
    });
}

// Returns 0 even when another client's hold stops the increment; only the log shows the
// difference.
HRESULT CSigAllObj::IncrementActivationId() {
    return WithReader([&](IReaderAccess& reader) -> HRESULT {
        if (HeldByAnotherClient()) {
            Log("IncrementActivationId: Leser von CTAPI Client belegt");
            return 0;
        }
        Log("IncrementActivationId <" + Hex(reader.IncrementActivationId()) + ">");
        return 0;
    });
}

HRESULT CSigAllObj::SetAuthCode(BSTR p_aRegCode) {
    // A code left with a card a CT-API client of another process holds would reset that client's
    // card at its next command: it is not stored (the answer is that of a code refused).
    return WithReader([&](IReaderAccess& reader) -> HRESULT {
        if (HeldByAnotherClient())
            Log("SetAuthCode: Leser von CTAPI Client belegt");
        else
            reader.SetAuthCode(CodeOf(p_aRegCode), CCtApiObj::CurrentCaller().m_nUserId);
        return 0;
    });
}

HRESULT CSigAllObj::VerifyAuthCode(BSTR p_aRegCode) {
    // The code is the caller's user's: another user's verify is refused (1) and changes nothing.
    // Nor is a code verified (and used up, or the card reset for a wrong one) on such a card.
    return WithReader([&](IReaderAccess& reader) -> HRESULT {
        if (HeldByAnotherClient()) {
            Log("VerifyAuthCode: Leser von CTAPI Client belegt");
            return 1;
        }
        return reader.VerifyAuthCode(CodeOf(p_aRegCode), CCtApiObj::CurrentCaller().m_nUserId) ? 0 : 1;
    });
}
