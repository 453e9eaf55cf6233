// The reader thread's start-up and shut-down, the request worker and the process watcher.
#include "cardsvc/threads/pcsc_reader_thread.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <utility>

#include "cardsvc/prompt/pcsc_reader_ui_mgr.h"
#include "cardsvc/reader/pcsc_card_status_mgr.h"
#include "cardsvc/reader/pcsc_ct_api_dll.h"
#include "cardsvc/reader/pcsc_ctapi_mgr.h"
#include "cardsvc/reader/pcsc_reader_registration.h"
#include "cardsvc/reader/pcsc_request_mgr.h"
#include "cardsvc/reader/pcsc_service_device.h"
#include "common/cardaccess/reader_port_mgr.h"
#include "common/data/exception_ext.h"
#include "common/system/registry_values.h"
#include "platform/base/beep.h"
#include "platform/base/clock.h"
#include "platform/base/error.h"
#include "platform/base/user_identity.h"
#include "platform/client/devices/named_pipe.h"
#include "platform/client/objects/synch.h"
#include "rdrwire/raw_channel.h"

namespace {

using registry_values::Root;

const std::string kDashes(79, '-');

std::string Hex(DWORD value) {
    char text[16];
    std::snprintf(text, sizeof text, "%X", static_cast<unsigned>(value));
    return text;
}

std::string Name(const char* format, int value) {
    char text[96];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// How long StopWorkers waits for the workers: their every wait ends on the stop event, so this
// bound is only reached by a worker stuck in a reader command (each has its own time-out).
constexpr DWORD kStopWorkersMs = 30000;
// How long the stop waits before it cancels the request worker's fetch again while the worker runs.
constexpr DWORD kCancelAgainMs = 20;
// One pass of the stop's wait, after which the workers still running are logged.
constexpr DWORD kStopPassMs = 200;

}  // namespace

CPcScReaderThread::CPcScReaderThread() { m_eventLog.SetSource("cardsvc"); }

CPcScReaderThread::~CPcScReaderThread() {
    // The thread (and with it every worker) has ended before the context goes.
    Join();
    CPcScReaderContext& context = Context();
    for (std::thread* worker :
         {&context.m_ctApiWorker, &context.m_cardStatusWorker, &context.m_requestWorker, &context.m_processWatcher})
        if (worker->joinable()) worker->join();
    // A PIN entry started by an application ends with the reader's own time-out at the latest.
    if (context.m_pRequestMgr) context.m_pRequestMgr->Vendor().JoinPinWorkers();
    ReleaseEvents();
}

void CPcScReaderThread::CreateEvents() {
    CPcScReaderContext& context = Context();
    const int port = context.m_nLogicalPort;
    context.m_evCardInserted = std::make_unique<CNamedEventExt>(Name("CARDSVC_KERNEL_EVENT_CARD_INSERTED_%02d", port % 100));
    context.m_evCardReleased = std::make_unique<CNamedEventExt>(Name("CARDSVC_KERNEL_EVENT_CARD_RELEASED_%02d", port % 100));
    context.m_evWaitForRequest =
        std::make_unique<CNamedEventExt>(Name("CARDSVC_KERNEL_EVENT_WAIT_FOR_REQUEST_%02d", port % 100));
    for (HANDLE* event : {&context.m_hStopWorkers, &context.m_hCardStatusChanged, &context.m_hReopen,
                          &context.m_hCardStatusRunning, &context.m_hRequestRunning, &context.m_hCtApiRunning})
        *event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    context.m_hSecondCardEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    context.m_hSuspendChanged = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    context.m_hDeviceOpened = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    const std::string& name = context.m_sHandOverName;
    context.m_evInitOk = std::make_unique<CNamedEventExt>("XX_CTAPI_CTAPI_INIT_OK_" + name);
    context.m_evPcScActive = std::make_unique<CNamedEventExt>("XX_CTAPI_PCSC_IS_ACTIVE_" + name);
    context.m_evPcScReleaseRequest = std::make_unique<CNamedEventExt>("XX_CTAPI_PCSC_REQ_RELEASE_" + name);
    context.m_evPcScRunning = std::make_unique<CNamedEventExt>("XX_CTAPI_PCSC_IS_RUNNING_" + context.m_sRunningEventName);
    m_bEventsMade = TRUE;
}

void CPcScReaderThread::ReleaseEvents() {
    CPcScReaderContext& context = Context();
    for (HANDLE* event : {&context.m_hStopWorkers, &context.m_hCardStatusChanged, &context.m_hReopen,
                          &context.m_hCardStatusRunning, &context.m_hRequestRunning, &context.m_hCtApiRunning,
                          &context.m_hSecondCardEvent, &context.m_hSuspendChanged, &context.m_hDeviceOpened})
        if (*event != nullptr) {
            CloseHandle(*event);
            *event = nullptr;
        }
}

BOOL CPcScReaderThread::WaitForWorker(HANDLE running) {
    return WaitForSingleObject(running, kWorkerStartMs) == WAIT_OBJECT_0;
}

BOOL CPcScReaderThread::StartUp() {
    CPcScReaderContext& context = Context();
    BOOL ok = FALSE;
    // What failed, for the event log: its id and text (none for some).
    DWORD failureId = 0;
    std::string failureText;
    bool failureHasText = false;
    try {
        context.m_bPnp = registry_values::GetDword(Root::Machine, CReaderPortMgr::kProductKey, "Pnp", 1);
        if (!SetupReader()) return FALSE;
        if (context.m_nLogicalPort == 0) context.m_nLogicalPort = context.m_nCtPort;
        Log(kDashes);
        Log("MAIN:  Starte Kavira PC/SC Service");
        Log(kDashes);
        Log("MAIN:  Versuche Service Thread zu starten");
        const DWORD delay = registry_values::GetDword(Root::Machine, CReaderPortMgr::kProductKey, "DelayNewReaderThread", 0);
        Log("Delay Thread Start by " + std::to_string(delay) + " ms");
        if (delay != 0) Sleep(delay);
        CreateEvents();
        Log("Verwende Named Events f\xFCr Device Kommunikation");
        Log(" - Service Request: <" + context.m_evWaitForRequest->GetName() + ">");
        Log(" - Card Insert:     <" + context.m_evCardInserted->GetName() + ">");
        Log(" - Card Realeased:  <" + context.m_evCardReleased->GetName() + ">");
        Log("Einstellungen CT-Interface:");
        Log(" - DLL:           <" + context.m_sCtApiLibrary + ">");
        Log(" - CTN:           <" + std::to_string(context.m_nCtn) + ">");
        Log(" - CT-Port:       <" + std::to_string(context.m_nCtPort) + ">");
        Log(" - Logical-Port:  <" + std::to_string(context.m_nLogicalPort) + ">");
        Log(" - Slot-ID:       <" + std::to_string(context.m_nSlot) + ">");
        Log(" - CTAPI Slot-ID: <" + std::to_string(context.m_nCtApiSlot) + ">");
        context.m_pRequestMgr = std::make_unique<CPcScRequestMgr>(&context);
        context.m_pCtapiMgr = std::make_unique<CPcScCtapiMgr>();
        context.m_bSuspended = FALSE;
        context.m_sVendor = "VARNOX";
        // The driver's events: only the driver and the service switch them.
        for (CNamedEventExt* event : {context.m_evCardInserted.get(), context.m_evCardReleased.get(),
                                      context.m_evWaitForRequest.get()})
            if (!event->Create(FALSE, SYNCHRONIZE))
                Log("MAIN:  ## Event <" + event->GetName() + "> nicht erstellt <" + std::to_string(GetLastError()) + ">");
        // The hand-over events: every CT-API application takes part in the hand-over.
        context.m_evInitOk->Create(TRUE);
        context.m_evPcScActive->Create(FALSE);
        context.m_evPcScReleaseRequest->Create(FALSE);
        context.m_evPcScRunning->Create(FALSE);
        context.m_evCardInserted->Reset();
        context.m_evCardReleased->Set();
        context.m_evWaitForRequest->Reset();
        // The reader library makes its key pipe in its user's own pipe folder (this process's).
        context.m_sKeyPipeName =
            platform::UserPipeName(platform::CurrentUserId(), Name("vrnx_key_pressed_%d", context.m_nCtPort));
        Log("MAIN:  Pr\xFC"
            "fe CTAPI...");
        if (context.m_pCtApi == nullptr) {
            // A slot that shares another's binding got it from its reader line.
            if (!context.m_pOwnCtApi) context.m_pOwnCtApi = std::make_shared<CPcScCtApiDll>();
            context.m_pCtApi = context.m_pOwnCtApi.get();
            context.m_pCtApi->SetContext(&context);
        }
        context.m_pCtApi->LoadDll(TRUE);
        Log("OK");
        context.m_pDevice->SetContext(&context);
        Log("MAIN:  Starte nun die Arbeitsthreads");
        Log("MAIN:  Starte nun den CTAPI Manager....");
        context.m_ctApiWorker = m_workers.Start([&context] { CPcScCtapiMgr::Start(&context); });
        Log("MAIN:  Warte auf CTAPI Manager....");
        if (!WaitForWorker(context.m_hCtApiRunning)) {
            Log("MAIN:  ## Kann CTAPI Manager NICHT starten!!");
            ThrowExceptionExt(kErrCtApiWorker, "CTAPI Manager");
        }
        Log("MAIN: CTAPI Manager erfolgreich gestartet");
        Log("MAIN:  Starte nun den Card Status Manager....");
        context.m_cardStatusWorker = m_workers.Start([&context] { CPcScCardStatusMgr::Worker(&context); });
        Sleep(100);
        Log("MAIN:  Warte auf Card Status Manager....");
        if (!WaitForWorker(context.m_hCardStatusRunning)) {
            Log("## MAIN:  Kann Card Status Manager NICHT starten!!");
            ThrowExceptionExt(kErrCardStatusWorker, "Card Status Manager");
        }
        Log("MAIN: Card Status Manager erfolgreich gestartet");
        Log("MAIN:  Starte nun den Request Manager....");
        context.m_requestWorker = m_workers.Start([&context] { RequestWorker(&context); });
        if (!WaitForWorker(context.m_hRequestRunning)) {
            Log("FEHLER");
            Log("MAIN:  ## Kann Request Manager NICHT starten!!");
            ThrowExceptionExt(kErrRequestWorker, "Request Manager");
        }
        Log("OK");
        context.m_pUiMgr->Start(&context);
        context.m_processWatcher = m_workers.Start([&context] { ProcessWatcher(&context); });
        context.m_evPcScRunning->Set();
        Log("MAIN:  Alle Arbeitsthreads korrekt gestartet");
        Log(kDashes);
        Log("MAIN:  Kavira PC/SC Service gestartet");
        Log(kDashes);
        ok = TRUE;
    } catch (const CExceptionExt& e) {
        context.m_nLastStartupError = static_cast<DWORD>(e.GetCode());
        Log("MAIN:  ### Fehler: " + Hex(static_cast<DWORD>(e.GetCode())) + " (<" + e.GetText() + ">,<" +
            Hex(static_cast<DWORD>(e.GetValue1())) + ">)");
        Log("MAIN:  ### Beende Service Thread");
        Log(kDashes);
        if (e.GetCode() == CPcScServiceDevice::kErrOpen) Log("DeviceName: <" + context.m_sIfdName + ">");
        switch (e.GetCode()) {
            case CPcScCtApiDll::kErrLoad:
                failureId = reader_events::kLibraryNotLoaded;
                failureText = e.GetText();
                failureHasText = true;
                break;
            case kErrCtApiWorker: failureId = reader_events::kCtApiWorkerNotUp; break;
            case kErrCardStatusWorker: failureId = reader_events::kCardStatusWorkerNotUp; break;
            case kErrRequestWorker: failureId = reader_events::kRequestWorkerNotUp; break;
            case CPcScServiceDevice::kErrOpen:
                failureId = reader_events::kDeviceNotOpened;
                failureText = e.GetText();
                failureHasText = true;
                break;
            default:
                failureId = reader_events::kOtherError;
                failureText = "ErrorId: " + std::to_string(e.GetCode());
                failureHasText = true;
                break;
        }
    } catch (const std::exception&) {
        failureId = reader_events::kPlatformException;
    } catch (...) {
        failureId = reader_events::kOtherException;
    }
    if (ok) {
        m_eventLog.ReportEvent(reader_events::kStarted, kEventTypeSuccess, context.m_sThreadName.c_str());
    } else {
        m_eventLog.ReportEvent(failureId, kEventTypeError, failureHasText ? failureText.c_str() : nullptr);
        m_eventLog.ReportEvent(reader_events::kStartFailed, kEventTypeError, context.m_sThreadName.c_str());
    }
    return ok;
}

void CPcScReaderThread::StopWorkers() {
    CPcScReaderContext& context = Context();
    Log("MAIN:  Versuche alle Threads zu beenden...");
    if (context.m_hStopWorkers == nullptr) return;
    try {
        context.m_pUiMgr->Stop();
        SetEvent(context.m_hStopWorkers);
        // Every worker's waits end on the stop event: the wait ends with the last worker's end. The
        // reader threads of the service stop at the same time, each waiting for its own workers only.
        // The request worker's fetch may wait in the driver: it is cancelled, and again after a short
        // wait while the worker still runs (the fetch may have been on its way when the stop came).
        // Each pass of 200 ms that ends with workers still running names them.
        const ULONGLONG end = GetTickCount64() + kStopWorkersMs;
        BOOL ended = FALSE;
        for (;;) {
            const ULONGLONG passEnd = std::min<ULONGLONG>(GetTickCount64() + kStopPassMs, end);
            for (;;) {
                const bool fetching = WaitForSingleObject(context.m_hRequestRunning, 0) == WAIT_OBJECT_0;
                if (fetching && context.m_pDevice) context.m_pDevice->EndWaitingCall();
                const ULONGLONG now = GetTickCount64();
                const DWORD left = now < passEnd ? static_cast<DWORD>(passEnd - now) : 0;
                ended = m_workers.WaitAll(fetching ? std::min<DWORD>(left, kCancelAgainMs) : left);
                if (ended || GetTickCount64() >= passEnd) break;
            }
            if (ended) break;
            // The running events are set while the workers run: which of them still does.
            for (auto [name, running] : {std::pair{"Card Tracking  Manager", context.m_hCardStatusRunning},
                                         std::pair{"Request Manager       ", context.m_hRequestRunning},
                                         std::pair{"CTAPI Manager         ", context.m_hCtApiRunning}})
                if (WaitForSingleObject(running, 0) == WAIT_OBJECT_0)
                    Log(std::string("MAIN: Thread ") + name + " <1>");
            if (GetTickCount64() >= end) break;
        }
        if (!ended) {
            Log("MAIN:  ## Threads nicht beendet");
            return;
        }
        for (std::thread* worker : {&context.m_ctApiWorker, &context.m_cardStatusWorker,
                                    &context.m_requestWorker, &context.m_processWatcher})
            if (worker->joinable()) worker->join();
        // A PIN entry started by an application ends with the reader's own time-out at the latest.
        if (context.m_pRequestMgr) context.m_pRequestMgr->Vendor().JoinPinWorkers();
        Log("MAIN:  Alle Threads beendet... OK");
    } catch (...) {
        Log("MAIN:  Exception (...)");
        Beep(2000, 500);
    }
}

void CPcScReaderThread::QueryReaderOptions() {
    CPcScReaderContext& context = Context();
    if (!context.m_pRequestMgr || context.m_pCtApi == nullptr || !context.m_pCtApi->IsOpen()) return;
    const BYTE input[] = {0x01, 0x00, 0x00, 0x01, 0x31, 0x00, 0xFF};
    CMemBlock answer(64);
    const DWORD status = context.m_pRequestMgr->Vendor().ReaderEscape(CDisplayTimeout::kReaderOptions,
                                                                       CMemBlock(input, sizeof input), answer);
    if (status != 0 || answer.GetLength() != 5) {
        context.m_nBuzzer = -1;
        return;
    }
    const CMemBlock& info = context.m_readerInfo;
    if (info.GetLength() != 756) return;
    // Readers made from a certain date on have a buzzer that can be switched: the numbers of the
    // production date's text.
    auto number = [&info](DWORD at) {
        std::string digits;
        for (DWORD i = at; i < at + 4 && info[i] >= '0' && info[i] <= '9'; ++i) digits += static_cast<char>(info[i]);
        return digits.empty() ? 0 : std::stoi(digits);
    };
    context.m_nBuzzer = number(306) > 6 || number(309) >= 2010 ? answer[4] : -1;
    const DWORD features = static_cast<DWORD>(info[12]) | info[13] << 8 | info[14] << 16 | static_cast<DWORD>(info[15]) << 24;
    context.m_nBacklightLevel =
        (features & 0x40000) != 0 ? CReaderPortMgr::GetDisplayBacklight(context.m_sHardwareTag) : -1;
}

int CPcScReaderThread::ShutDown() {
    CPcScReaderContext& context = Context();
    Log("Anfrage <Thread Exit>");
    StopWorkers();
    Log("MAIN: EV " + Hex(m_bEventsMade ? 1 : 0));
    if (m_bEventsMade) {
        try {
            Log("MAIN:  Versuche  IFD Device zu schlie\xDF"
                "en...");
            const BYTE zeros[12] = {};
            context.m_pDevice->DoIo(rdrwire::IOCTL_SCBRIDGE_INIT_IFD, zeros, sizeof zeros, nullptr, 0, nullptr, FALSE);
            Sleep(100);
            context.m_pDevice->Close();
            CPcScReaderRegistration::ForgetReader(context);
            Log("MAIN: IFD Device geschlossen");
            Log("MAIN: L\xF6sche nun Events...");
            context.m_evPcScRunning->Reset();
            Log("OK");
        } catch (const CExceptionExt& e) {
            Log("##FEHLER##");
            Log("MAIN:  ### Fehler: " + std::to_string(e.GetValue1()));
            Log("MAIN:  ### Beende Service Thread");
        } catch (...) {
            Log("### Internel Error B (...)");
        }
    }
    Log("MAIN:  Service Thread beendet");
    Log(kDashes);
    Log(kDashes);
    Log("MAIN:  Kavira PC/SC Service beendet");
    Log(kDashes);
    m_eventLog.Close();
    return 0;
}

void CPcScReaderThread::RequestWorker(CPcScReaderContext* context) {
    SetEvent(context->m_hRequestRunning);
    try {
        // The fetch of the next request waits in the driver (bounded) and carries the answer to the
        // one before: the request that comes wakes this thread, with no event and no second call.
        // The stop cancels a fetch that waits.
        CMemBlock answer(CPcScRequestMgr::kBlockSize);
        for (;;) {
            context->m_nRequestAlive = AliveStampNow();
            if (WaitForSingleObject(context->m_hStopWorkers, 0) == WAIT_OBJECT_0) break;
            const CPcScRequestMgr::Turn turn = context->m_pRequestMgr->Serve(answer);
            if (turn != CPcScRequestMgr::Turn::kFailed) continue;
            // A call that failed (the device gone or not open) would fail again at once: a pause,
            // which the device's open ends. The worker starts before the device is open, and the
            // resource manager's first requests (the reader's arrival: its open, its attributes, its
            // state) come right after the open: a pause of its own would hold each of them back.
            const HANDLE waits[] = {context->m_hStopWorkers, context->m_hDeviceOpened};
            const DWORD paused = WaitForMultipleObjects(2, waits, FALSE, 500);
            if (paused == WAIT_OBJECT_0) break;
            if (paused == WAIT_FAILED) Sleep(500);
        }
        // An answer still held goes back before the worker ends: its request is not left to its bound.
        if (answer.GetLength() > 0) {
            CMemBlock none(1);
            context->m_pDevice->DoIo(rdrwire::IOCTL_SCBRIDGE_PUT_ANSWER, answer, none, FALSE);
        }
        context->Log("RQMGR: Beende PC/SC Request Manager Thread...");
    } catch (...) {
        context->Log("RQMGR: ## Fehler: ... ##");
    }
    ResetEvent(context->m_hRequestRunning);
    context->Log("OK");
}

void CPcScReaderThread::ProcessWatcher(CPcScReaderContext* context) {
    context->Log("PAT: Starting Thread...");
    while (WaitForSingleObject(context->m_hStopWorkers, kWatchMs) != WAIT_OBJECT_0) {
        try {
            context->CheckCtApiClient();
            context->LiftOrphanedSuspension();
        } catch (...) {
            context->Log("PAT: Internal Error (...)");
        }
    }
    context->Log("PAT: Stopping Thread...");
}
