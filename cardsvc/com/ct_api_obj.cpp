#include "cardsvc/com/ct_api_obj.h"

#include <cstdio>
#include <exception>
#include <shared_mutex>

#include "cardsvc/com/service_objects.h"
#include "cardsvc/ctinfo/ct_info_mgr.h"
#include "cardsvc/threads/pcsc_thread_mgr.h"
#include "common/cardaccess/reader_port_mgr.h"
#include "common/data/mem_block.h"
#include "common/data/xml_file.h"
#include "common/system/create_debug_output.h"
#include "platform/base/clock.h"
#include "platform/base/process_list.h"
#include "platform/com/bstr.h"

namespace {

constexpr DWORD kException = 1064;
constexpr DWORD kMaxAnswerBytes = 4096;
// How much of a control request's name, text and answer the log shows.
constexpr std::size_t kLoggedChars = 1024;

HRESULT FromWin32(DWORD number) { return number == 0 ? S_OK : HRESULT_FROM_WIN32(number); }

std::string Hex(DWORD value) {
    char text[16];
    std::snprintf(text, sizeof text, "%X", value);
    return text;
}

std::string HexText(const CMemBlock& block) {
    std::string text;
    block.ToHexString(text, kMaxAnswerBytes, FALSE);
    return text;
}

std::shared_lock<std::shared_mutex> UseOf(CPcScThreadMgr* threads) {
    return threads != nullptr ? threads->UseContexts() : std::shared_lock<std::shared_mutex>();
}

}  // namespace

CCtApiObj::CCtApiObj() : CCtApiObj(ServiceThreadMgr(), &ServiceCtInfoMgr()) {}

CCtApiObj::CCtApiObj(CPcScThreadMgr* threads, CCtInfoMgr* info) : m_pThreads(threads), m_pInfo(info) {}

CtInfoCaller CCtApiObj::CurrentCaller() {
    DWORD pid = 0;
    DWORD uid = 0;
    if (platform::com::CoGetCallerCredentials(&pid, &uid) != S_OK) return CtInfoCaller::InProcess();
    CtInfoCaller caller;
    caller.m_nProcessId = pid;
    caller.m_nUserId = uid;
    return caller;
}

void CCtApiObj::OpenChannel() {
    // A non-zero port would name a channel of its own; no method sets it.
    char name[32];
    if (m_nPort != 0)
        std::snprintf(name, sizeof name, "PCSC_CT_%d", m_nPort);
    else
        std::snprintf(name, sizeof name, "PCSC_CT_INFO");
    m_pDebug = CreateDebugOutput(CReaderPortMgr::kProductKey, name);
    Log(std::string("Kavira PCSC Service: ") + __DATE__ + " " + __TIME__ + " - (RELEASE)");
}

void CCtApiObj::Log(const std::string& text) {
    if (m_pDebug) m_pDebug->Write(text.c_str(), TRUE);
}

CPcScReaderContext* CCtApiObj::BoundContext() const {
    CPcScReaderContext* context = m_lockMgr.context();
    if (context == nullptr || m_pThreads == nullptr) return nullptr;
    // The thread manager destroyed the reader threads of the binding's generation (power events).
    return m_pThreads->GetGeneration() == m_lockMgr.generation() ? context : nullptr;
}

CPcScReaderContext* CCtApiObj::HeldContext() const {
    CPcScReaderContext* context = BoundContext();
    // A binding whose reader another client took meanwhile, or one whose Init found the reader
    // closed, reaches nothing; nor does a call of a process other than the one that bound it.
    if (context == nullptr || !context->HeldByCtApiClient(m_nClientPid) || CurrentCaller().m_nProcessId != m_nClientPid)
        return nullptr;
    return context;
}

HRESULT CCtApiObj::Init(USHORT p_nCtn, USHORT p_nPort, BSTR p_zInfo) {
    OpenChannel();
    HRESULT hr;
    try {
        hr = InitBound(p_nCtn, p_nPort, p_zInfo);
    } catch (...) {
        hr = FromWin32(kException);
    }
    Log("CT_INIT (0x" + Hex(static_cast<DWORD>(hr)) + ")");
    m_pDebug.reset();
    return hr;
}

HRESULT CCtApiObj::InitBound(USHORT ctn, USHORT port, BSTR info) {
    Log("CT_INIT (ctn=" + std::to_string(ctn) + ", pn=" + std::to_string(port) + ")");
    auto use = UseOf(m_pThreads);
    CPcScReaderContext* context = m_pThreads != nullptr ? m_pThreads->FindContextByPort(port) : nullptr;
    const DWORD generation = m_pThreads != nullptr ? m_pThreads->GetGeneration() : 0;
    if (ctn == kPresenceTestCtn) {
        Log("Nur pr\xFC"
            "fen...");
        Log(context != nullptr ? "OK, Ger\xE4t da..." : "OK, Ger\xE4t nicht da...");
        return context != nullptr ? S_OK : FromWin32(kNoReaderThread);
    }
    // A bound object that binds again lets its earlier reader go first.
    if (CPcScReaderContext* earlier = BoundContext(); earlier != nullptr) earlier->UnbindCtApiClient(m_nClientPid);
    m_nClientPid = 0;
    m_lockMgr.set(context, generation);
    if (context == nullptr) {
        Log(" - GetThreadData...FEHLER");
        Log(" -> Leser nicht konfiguriert oder keine Zuordnung m\xF6glich");
        return FromWin32(kNoReaderThread);
    }
    ReaderAccess access(*context);
    if (!access->IsCtApiOpen()) {
        Log("#Fehler: Leser ist nicht ge\xF6"
            "ffnet");
        return FromWin32(kCtNotOpen);
    }
    Log("OK, Leser ge\xF6"
        "ffnet");
    CXmlFile xml(platform::com::Latin1FromBstr(info));
    xml.ResetPos();
    DWORD tid = 0;
    if (xml.FindElem("APPLICATION")) tid = static_cast<DWORD>(xml.GetChildInt("TID"));
    // The client is the process the call came from, whatever its document says; its name is that
    // process's program. The thread id is the client's own word and only shown.
    const CtInfoCaller caller = CurrentCaller();
    const std::string app = platform::ProcessProgramName(caller.m_nProcessId);
    // A reader one client holds is that client's until it lets go or ends, whoever else asks.
    if (!context->BindCtApiClient(caller.m_nProcessId, caller.m_nUserId, tid, app)) {
        Log("#Fehler: Leser ist von einem anderen Programm belegt (PID: " + std::to_string(context->m_nCtApiClientPid.load()) +
            ")");
        m_lockMgr.set(nullptr, 0);
        return FromWin32(kReaderBusy);
    }
    m_nClientPid = caller.m_nProcessId;
    Log("PID: " + std::to_string(caller.m_nProcessId) + ", TID: " + std::to_string(tid) + ", APP: <" + app + ">");
    // The card element at the top, or inside the document's one root.
    xml.ResetPos();
    int reset = 0;
    if (xml.FindElem("CARD")) {
        reset = xml.GetChildInt("RESET");
    } else {
        xml.ResetPos();
        if (xml.FindElem() && xml.FindChildElem("CARD") && xml.IntoElem()) reset = xml.GetChildInt("RESET");
    }
    Log("Card / Reset: <" + std::to_string(reset) + ">");
    if (reset != 0) access->DeactivateICC();
    return S_OK;
}

HRESULT CCtApiObj::Close(USHORT p_nCtn) {
    OpenChannel();
    HRESULT hr;
    try {
        Log("CT_CLOSE (ctn=" + std::to_string(p_nCtn) + ")");
        auto use = UseOf(m_pThreads);
        CPcScReaderContext* context = BoundContext();
        if (context != nullptr) {
            // Only the object's own client lets the reader go: another's hold stays as it is.
            if (context->HeldByCtApiClient(m_nClientPid)) {
                context->UnbindCtApiClient(m_nClientPid);
                ReaderAccess(*context)->SetCardReleased(FALSE);
            }
            hr = S_OK;
        } else {
            hr = FromWin32(kNotBound);
        }
        m_lockMgr.set(nullptr, 0);
        m_nClientPid = 0;
    } catch (...) {
        hr = FromWin32(kException);
    }
    Log("CT_CLOSE (0x" + Hex(static_cast<DWORD>(hr)) + ")");
    m_pDebug.reset();
    return hr;
}

HRESULT CCtApiObj::Data(USHORT p_nCtn, BYTE* p_pnDad, BYTE* p_nSad, BSTR p_aDataIn, BSTR* p_aDataOut) {
    OpenChannel();
    HRESULT hr;
    try {
        hr = DataBound(p_nCtn, p_pnDad, p_nSad, p_aDataIn, p_aDataOut);
    } catch (...) {
        hr = FromWin32(kException);
    }
    Log("CT_DATA (0x" + Hex(static_cast<DWORD>(hr)) + ")");
    m_pDebug.reset();
    return hr;
}

HRESULT CCtApiObj::DataBound(USHORT ctn, BYTE* dad, BYTE* sad, BSTR dataIn, BSTR* dataOut) {
    if (dad == nullptr || sad == nullptr || dataOut == nullptr) return E_POINTER;
    CMemBlock command;
    command.SetHexString(platform::com::Latin1FromBstr(dataIn), kMaxAnswerBytes);
    auto use = UseOf(m_pThreads);
    CPcScReaderContext* context = HeldContext();
    if (*dad == 200 || *dad == 201) {
        if (context == nullptr) return FromWin32(kNotBound);
        const BYTE released = *dad == 201 ? 0 : (command.GetLength() == 1 ? command.GetAt(0) : 1);
        Log(*dad == 200 ? "CT_DATA -> SetCardReleased (true)" : "CT_DATA -> SetCardReleased (false)");
        ReaderAccess(*context)->SetCardReleased(released);
        return S_OK;
    }
    Log("CT_DATA (" + std::to_string(ctn) + "," + std::to_string(*dad) + "," + std::to_string(*sad) + ")");
    Log(" > " + HexText(command));
    if (context == nullptr) {
        Log("#FEHLER: Kein CT_INIT aktiv!");
        return FromWin32(kNotBound);
    }
    // The reader library's internal destinations are the service's own: a client's handles or
    // requests there would act in the service's process.
    if (*dad == 101 || *dad == 14) {
        Log("#FEHLER: Ziel " + std::to_string(*dad) + " nicht erlaubt");
        return E_ACCESSDENIED;
    }
    ReaderAccess access(*context);
    if (!access->IsCtApiOpen()) {
        Log("#Fehler: Leser ist nicht ge\xF6"
            "ffnet");
        return FromWin32(kCtNotOpen);
    }
    BYTE outDad = *dad;
    BYTE outSad = *sad;
    CMemBlock answer(kMaxAnswerBytes);
    bool answered = false;
    if (*dad == 1 && command.GetLength() >= 2) {
        if (command.GetAt(0) == 0x20 && command.GetAt(1) == 0x18) {
            answered = access->ProcessBatchSignature(outDad, outSad, command, answer) != FALSE;
        } else if (command.GetAt(0) == 0xFF && command.GetAt(1) == 0xFF) {
            Sleep(command.GetLength() >= 3 ? command.GetAt(2) : 0);
            answer.AssignHex("00 01 02 90 01");
            answered = true;
        }
    }
    if (!answered) {
        const int result = access->Data(outDad, outSad, command, answer, kMaxAnswerBytes);
        if (result != 0) {
            Log("#FEHLER: CT antwortet mit <" + std::to_string(result) + ">");
            return FromWin32(kCtFailed);
        }
        Log(" < " + HexText(answer));
    }
    *dad = outDad;
    *sad = outSad;
    SysFreeString(*dataOut);
    *dataOut = platform::com::BstrFromLatin1(HexText(answer));
    return S_OK;
}

HRESULT CCtApiObj::Info(BSTR p_zTag, BSTR* p_zData) {
    OpenChannel();
    DWORD result = kException;
    try {
        const std::string tag = platform::com::Latin1FromBstr(p_zTag);
        std::string text = p_zData != nullptr ? platform::com::Latin1FromBstr(*p_zData) : std::string();
        // A request is logged by its first characters only, as its answer is: whoever sends requests
        // never grows the log by more than that per call.
        Log("CT_INFO (" + tag.substr(0, kLoggedChars) + " / " + text.substr(0, kLoggedChars) + " )");
        result = m_pInfo != nullptr ? m_pInfo->Dispatch(tag, text, CurrentCaller()) : 0;
        Log("CT_INFO: <" + text.substr(0, kLoggedChars) + ">");
        if (p_zData != nullptr) {
            SysFreeString(*p_zData);
            *p_zData = platform::com::BstrFromLatin1(text);
        }
    } catch (...) {
        result = kException;
    }
    Log("CT_INFO (" + std::to_string(result) + ")");
    m_pDebug.reset();
    return static_cast<HRESULT>(result);
}
