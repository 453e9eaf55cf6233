// The USB reader line's thread: set-up of the reader's numbers and names, the PC/SC name's parts and
// the next reader's thread.
#include "cardsvc/threads/pcsc_main_thread_usb.h"

#include <cstdio>

#include "cardsvc/reader/pcsc_reader_registration.h"
#include "cardsvc/serial/calling_home_mgr.h"
#include "common/cardaccess/reader_port_mgr.h"
#include "common/system/create_debug_output.h"
#include "common/system/registry_values.h"

namespace {

using registry_values::Root;

// The reader library knows the service by its terminal numbers 5300 to 5335.
constexpr int kServiceCtnBase = 5301;

// Formats one int into a 64-byte buffer; snprintf cuts a longer result to 63 characters instead of
// overrunning it.
std::string Format(const char* format, int value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Cuts each " 01" to " 99" out of the name together with its leading blank, so "Kavira vinta 07
// USB 99" becomes "Kavira vinta USB". A one-digit number such as " 7" stays, as the search text
// has two digits.
std::string WithoutUnitNumbers(std::string name) {
    for (int n = 1; n <= 99; ++n) {
        const std::string unit = Format(" %02d", n);
        for (std::size_t at; (at = name.find(unit)) != std::string::npos;) name.erase(at, unit.size());
    }
    return name;
}

}  // namespace

CPcScMainThreadUsb::CPcScMainThreadUsb(int number, AddReaderFn addReader)
    : m_nNumber(number), m_addReader(std::move(addReader)) {
    // Readers up to this number get a real log channel: with the default of 1, reader 1 logs and
    // reader 2 does not.
    const DWORD logged = registry_values::GetDword(Root::Machine, CReaderPortMgr::kProductKey, "ProtocolNum", 1);
    if (logged >= static_cast<DWORD>(number)) {
        m_pChannel = CreateDebugOutput(CReaderPortMgr::kProductKey, Format("PC/SC USB%02d", number));
        m_pChannel->Write("Kavira USB CTAPI Build: " __DATE__ " " __TIME__ " - (RELEASE)", TRUE);
    } else {
        // The dummy keeps m_pChannel non-null, so the context's debug pointer refers to an object
        // in either case.
        m_pChannel = std::make_unique<CDebugOutputDummy>();
    }
    Context().m_pDebug = m_pChannel.get();
    Context().m_nSlot = static_cast<WORD>(number);
    Context().m_nReaderId = eReaderTypeUsbFirst + number - 1;
    Context().m_sThreadName = Format("Kavira USB%d", number);
}

CPcScMainThreadUsb::~CPcScMainThreadUsb() {
    // The workers write on the channel until the thread has ended.
    Join();
    // Must come before the members go: m_pChannel is destroyed ahead of the base destructor, whose
    // own join would be too late for workers that still log.
    StopWorkers();
    Context().m_pDebug = nullptr;
}

// StartUp calls this before it creates the events, because their names are built from the port and
// the hand-over names set here.
BOOL CPcScMainThreadUsb::SetupReader() {
    CPcScReaderContext& context = Context();
    const int n = m_nNumber;
    context.m_sIfdName = "kVIfd" + Format("U%02d", n);
    context.m_sCtApiLibrary = "rdrlink32.dll";
    context.m_sThreadDisplayName = Format("Kavira USB%d", n);
    context.m_nCtn = static_cast<WORD>(kServiceCtnBase + n);
    // Reader 1 gets port 52, reader 3 gets port 54.
    context.m_nCtPort = static_cast<WORD>(51 + n);
    // Zero makes StartUp take over m_nCtPort, so the kernel event names of reader 3 end in 54.
    context.m_nLogicalPort = 0;
    context.m_nReaderId = eReaderTypeUsbFirst + n - 1;
    context.m_sHandOverName = Format("USB%02d", n);
    context.m_sRunningEventName = Format("USB%02d", n);
    context.m_bCardEventSupported = context.m_bTakeOverEventSupported = context.m_bHandOverSupported = TRUE;
    context.m_bProtocolSelectionSupported = TRUE;
    // Milliseconds; stays in force unless the registry read below succeeds.
    DWORD interval = 5000;
    if (registry_values::ReadDword(Root::Machine, std::string(CReaderPortMgr::kProductKey) + "\\Reader\\Kavira USB",
                                   "CardStatusCheck", interval))
        context.Log("Setting CardStatus Check Time to " + std::to_string(interval) + " ms");
    context.m_nCardStatusInterval = interval;
    return TRUE;
}

void CPcScMainThreadUsb::OnReaderOpen() {
    CPcScReaderContext& context = Context();
    context.Log("OnReaderOpen (dev <NonPnp>=" + context.m_sIfdName + ")");
    if (!context.m_bNextThreadStarted && m_addReader) {
        // Set before the call and kept whatever m_addReader returns, so a later reopen of this
        // reader starts no second thread for the next number.
        context.m_bNextThreadStarted = TRUE;
        // USB reader 32 is the last: a thread for a 33rd would name the first box reader.
        if (m_nNumber < 32) {
            context.Log("Starte neuen Thread f\xFCr Leser Port: " + std::to_string(m_nNumber + 1));
            context.Log("Vor AddReader...");
            // The new thread gets its own copy of m_addReader, which lets it start its successor
            // once its own reader opens.
            m_addReader(std::make_unique<CPcScMainThreadUsb>(m_nNumber + 1, m_addReader));
            context.Log("Nach AddReader...");
        }
    }
    // The next reader's thread is up (or failed) before the server hears of this one.
    TheCallingHomeMgr().Trigger(1);
}

void CPcScMainThreadUsb::GetDriverPath(std::string& path) {
    path = std::string(platform::kSystemFolder) + "\\drivers\\rdrwire.sys";
}

DWORD CPcScMainThreadUsb::GetReaderGroupMask() { return CPcScReaderRegistration::GetReaderGroupAutomatic(Context()); }

// Yields only the model part of the name; the vendor is left in the context and the number comes
// from GetReaderNumber.
BOOL CPcScMainThreadUsb::GetReaderName(std::string& name) {
    CPcScReaderContext& context = Context();
    const int modelClass = CReaderPortMgr::GetModelClass(context.m_nReaderId);
    context.m_bNumberedNames =
        registry_values::GetDword(Root::Machine, CReaderPortMgr::kProductKey, "CtxReaderNames", 0) != 0;
    context.Log("CTX Names: <" + std::to_string(context.m_bNumberedNames) + ">");
    // Affects the model part only: GetReaderNumber reads the setting afresh, so with
    // CtxReaderNames off a contactless reader 3 is still numbered 54.
    if (context.m_sDisplayName.find("RFID") != std::string::npos) context.m_bNumberedNames = TRUE;
    if (context.m_bNumberedNames) {
        switch (modelClass) {
            case 1: name = "Kavira pinpad USB"; break;
            case 2: name = "Kavira vinta USB"; break;
            case 4: name = "Kavira basic USB"; break;
            case 5: name = "Kavira pinpad(a) USB"; break;
            case 6: name = WithoutUnitNumbers(context.m_sDisplayName); break;
            default: name = "Kavira pinpad/vinta USB"; break;
        }
    } else {
        name = modelClass == 4 ? "Kavira basic USB" : "Kavira pinpad/vinta USB";
    }
    // A configured name replaces the model part chosen above, but the number still follows
    // CtxReaderNames.
    const std::string configured = CReaderPortMgr::GetPcscName(context.m_nReaderId);
    if (!configured.empty()) {
        context.Log("Setting user defines PC/SC device name");
        name = configured;
    }
    const std::string vendor = CReaderPortMgr::GetPcscVendor(context.m_nReaderId);
    if (!vendor.empty()) context.Log("Setting user defines PC/SC device vendor");
    context.m_sVendor = vendor.empty() ? "VARNOX" : vendor;
    context.Log("ReaderName: <" + name + ">");
    context.Log("Vendor: <" + context.m_sVendor + ">");
    return TRUE;
}

// Overwrites the flag GetReaderName may have forced for an RFID reader. Reader 3 returns its slot,
// 3, with CtxReaderNames on and its port, 54, with it off; the port is known only after
// SetupReader.
int CPcScMainThreadUsb::GetReaderNumber() {
    CPcScReaderContext& context = Context();
    context.m_bNumberedNames =
        registry_values::GetDword(Root::Machine, CReaderPortMgr::kProductKey, "CtxReaderNames", 0) != 0;
    return context.m_bNumberedNames ? context.m_nSlot : context.m_nCtPort;
}
