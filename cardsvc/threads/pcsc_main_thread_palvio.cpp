// The box reader line's thread: set-up of a slot's numbers and names, its channel, and the sharing
// of slot 1's connection by slot 2.
#include "cardsvc/threads/pcsc_main_thread_palvio.h"

#include <cstdio>

#include "cardsvc/reader/pcsc_ct_api_dll.h"
#include "common/cardaccess/reader_port_mgr.h"
#include "common/system/create_debug_output.h"

namespace {

// The box reader's card status is polled this often: it reports no card events.
constexpr DWORD kCardStatusMs = 500;

std::string Format(const char* format, int value) {
    char text[96];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

}  // namespace

CPcScMainThreadPalvio::CPcScMainThreadPalvio(int number) {
    Init(number, "./Kavira PLV%02d PC-SC");
    CPcScReaderContext& context = Context();
    context.m_pOwnCtApi = std::make_shared<CPcScCtApiDll>();
    context.m_pCtApi = context.m_pOwnCtApi.get();
    context.m_pCtApi->SetContext(&context);
}

CPcScMainThreadPalvio::CPcScMainThreadPalvio(CPcScReaderContext& firstSlot) {
    Context().ShareCtApiOf(firstSlot);
    Init(firstSlot.m_nSlot + 1, "PC/SC PLV%02d");
}

void CPcScMainThreadPalvio::Init(int number, const char* channelFormat) {
    m_nNumber = number;
    m_pChannel = CreateDebugOutput(CReaderPortMgr::kProductKey, Format(channelFormat, number));
    m_pChannel->Write("Kavira Palvio CTAPI Build: " __DATE__ " " __TIME__ " - (RELEASE)", TRUE);
    CPcScReaderContext& context = Context();
    context.m_pDebug = m_pChannel.get();
    context.m_nSlot = static_cast<WORD>(number);
    context.m_nReaderId = static_cast<ReaderId>(eReaderTypeBoxFirst + number - 1);
    context.m_sThreadName = Format("Kavira PALX%d", number);
}

CPcScMainThreadPalvio::~CPcScMainThreadPalvio() {
    // The workers write on the channel until the thread has ended; a binding the other slot still
    // uses moves to that slot's channel before this one goes.
    Join();
    StopWorkers();
    Context().ReleaseCtApi();
    Context().m_pDebug = nullptr;
}

BOOL CPcScMainThreadPalvio::SetupReader() {
    CPcScReaderContext& context = Context();
    const int n = m_nNumber;
    context.m_sIfdName = "kVIfd" + Format("B%02d", n);
    context.m_sCtApiLibrary = "ctbox32.dll";
    context.m_sThreadDisplayName = Format("Kavira PALX%d", n);
    context.m_nCtn = static_cast<WORD>(n);
    context.m_nCtPort = static_cast<WORD>(n - 1);
    context.m_nLogicalPort = static_cast<WORD>(n);
    context.m_nReaderId = static_cast<ReaderId>(eReaderTypeBoxFirst + n - 1);
    context.m_sHandOverName = Format("PALX%02d", n);
    context.m_sRunningEventName = Format("PALX%02d", n);
    context.m_bCardEventSupported = context.m_bTakeOverEventSupported = context.m_bHandOverSupported = FALSE;
    context.m_bProtocolSelectionSupported = TRUE;
    context.m_nCardStatusInterval = kCardStatusMs;
    return TRUE;
}

DWORD CPcScMainThreadPalvio::GetReaderGroupMask() { return 1; }

BOOL CPcScMainThreadPalvio::GetReaderName(std::string& name) {
    name = "Kavira Palvio";
    return TRUE;
}

int CPcScMainThreadPalvio::GetReaderNumber() { return Context().m_nSlot; }
