// The card-status worker's loop and the switch of the driver's card events.
#include "cardsvc/reader/pcsc_card_status_mgr.h"

#include <cstdio>

#include "cardsvc/reader/pcsc_ct_api_dll.h"
#include "cardsvc/reader/pcsc_ctapi_mgr.h"
#include "cardsvc/reader/pcsc_reader_context.h"
#include "platform/base/clock.h"
#include "platform/base/error.h"
#include "platform/client/objects/synch.h"

namespace {
constexpr int kUnchanged = -1;
constexpr int kNone = -2;
}  // namespace

DWORD CPcScCardStatusMgr::Worker(CPcScReaderContext* context) {
    CPcScCardStatusMgr manager;
    context->m_pCardStatusMgr = &manager;
    manager.Run(context);
    context->m_pCardStatusMgr = nullptr;
    return 0;
}

// Only this service's own threads switch the card-inserted event (other users may only wait on it),
// where they decide the card's state: a wait here could only sleep, so the event's state is read
// without one (a 10 ms wait cost every insertion 20 ms and every request without a card 10 ms).
int CPcScCardStatusMgr::IsCardAbsent(CPcScReaderContext* context) {
    return context->m_evCardInserted->Wait(0) == 1 ? 0 : 1;
}

BOOL CPcScCardStatusMgr::SetCardReleased(BOOL released) {
    m_pContext->m_bCardReleased = released;
    SetEvent(m_pContext->m_hCardStatusChanged);
    return TRUE;
}

BOOL CPcScCardStatusMgr::SetCtStatus(CPcScReaderContext* context, BOOL removed, BOOL keepCard) {
    const int wanted = removed ? 1 : 0;
    if (wanted == IsCardAbsent(context)) {
        context->Log("CSMGR: # SetCtStatus: Alter Status == Neuer Status # " + std::to_string(wanted));
        return FALSE;
    }
    context->m_nActiveProtocol = 0;
    if (removed) {
        context->m_nPcScCardState = 1;
        context->m_evCardInserted->Reset();
        context->m_evCardReleased->Set();
        context->Log("CSMGR: Karte nun entfernt");
    } else {
        context->m_nPcScCardState = 3;
        context->m_evCardReleased->Reset();
        context->m_evCardInserted->Set();
        context->Log("CSMGR: Karte nun eingef\xFChrt");
    }
    if (keepCard) return TRUE;
    ++context->m_nActivationId;
    if (context->m_pCtApi != nullptr) context->m_pCtApi->ResetAuthCode();
    return TRUE;
}

void CPcScCardStatusMgr::CheckCard(CPcScReaderContext* context) {
    CPcScCtApiDll* ctApi = context->m_pCtApi;
    int& remembered = context->m_nCardDecision;
    if (context->m_bCardReleased) {
        context->m_nCardState = 4;
        context->m_atr.SetLength(0);
        SetCtStatus(context, TRUE);
    } else {
        const int icc = ctApi->GetIccStatus(context->m_nCtApiSlot);
        int decision = kNone;
        switch (icc) {
            case 0:
                decision = 1;
                context->m_nCardState = 0;
                break;
            case 1:
            case 2:
            case 3:
                decision = 0;
                context->m_nCardState = 1;
                break;
            case 5:
                decision = kUnchanged;
                context->Log("CSMGR: Security Fehler -> Kartenstatus bleibt <unver\xE4ndert>");
                break;
            case 6:
                decision = kUnchanged;
                context->Log("CSMGR: Can't Lock interface to determine card status");
                break;
            default:
                context->m_nCardState = 4;
                context->Log("## Warnung: unbekannter CardStatus ##");
                if (context->m_pCtapiMgr) context->m_pCtapiMgr->ResetUsbHubs();
                SetEvent(context->m_hReopen);
                context->Log(" -> Setze Ctapi ReOpen Event");
                break;
        }
        if (context->CtApiClientHolds()) {
            // The card is the CT-API client's: the smart-card subsystem sees none, and nothing here
            // powers, resets or deactivates it or wipes the client's protection code. A card that
            // leaves or comes meanwhile is another card all the same.
            if (decision >= 0 && remembered <= 1 && decision != remembered) {
                ++context->m_nActivationId;
                ctApi->ResetAuthCode();
            }
            if (decision >= 0) remembered = decision;
            if (IsCardAbsent(context) == 0) {
                context->Log("CSMGR: CTAPI Client aktiv -> Karte f\xFCr PC/SC entfernt");
                SetCtStatus(context, TRUE, TRUE);
            }
            return;
        }
        if (decision >= 0) remembered = decision;
        const int current = IsCardAbsent(context);
        if (current == 0 && icc == 3 && context->m_nPcScCardState != 3) {
            context->Log("CSMGR: Nicht verbundene Karte gefunden -> Karte verbinden");
            SetCtStatus(context, TRUE);
            // Another card than the one powered (swapped between two looks): the next look, which
            // reports it inserted, comes at once rather than after the interval.
            SetEvent(context->m_hCardStatusChanged);
        } else if (decision != kNone && remembered != current) {
            const BOOL removed = remembered != 0;
            context->Log("CSMGR: Wechseln des Kartenstatus entdeckt <" + std::to_string(remembered) + ">");
            SetCtStatus(context, removed);
            if (removed) {
                context->m_atr.SetLength(0);
                ctApi->DeactivateICC(context->m_nCtApiSlot);
                context->Log("CSMGR: DeactivateICC ");
            }
            remembered = removed ? 1 : 0;
        }
    }
}

void CPcScCardStatusMgr::Run(CPcScReaderContext* context) {
    m_pContext = context;
    context->Log("CSMGR: Starting CardStatus Thread......");
    SetEvent(context->m_hCardStatusRunning);
    context->Log("CSMGR: Getting CardStatus...");
    context->Log("CSMGR: CardStatus <" + std::to_string(IsCardAbsent(context)) + ">");
    char handle[32];
    std::snprintf(handle, sizeof handle, "%lX", static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(context->m_hCardStatusChanged)));
    context->Log(std::string("CSMGR: CardEvent Handle: <") + handle + ">");
    try {
        for (;;) {
            context->m_nCardStatusAlive = AliveStampNow();
            const HANDLE events[] = {context->m_hStopWorkers, context->m_hCardStatusChanged};
            const DWORD result = WaitForMultipleObjects(2, events, FALSE, context->m_nCardStatusInterval);
            if (result == WAIT_OBJECT_0) {
                context->Log("CSMGR: Request Exit Thread");
                break;
            }
            if (result == WAIT_OBJECT_0 + 1) {
                context->Log("CSMGR: ResetCardStatusChanged Event");
                ResetEvent(context->m_hCardStatusChanged);
            } else if (result != WAIT_TIMEOUT) {
                // A wait that failed would spin; the events are gone only at the thread's end.
                Sleep(100);
            }
            CPcScCtApiDll* ctApi = context->m_pCtApi;
            if (!ctApi->Lock()) {
                context->Log("CSMGR: ## Konnte CTAPI nicht sperren ##");
                continue;
            }
            if (ctApi->IsOpen()) CheckCard(context);
            ctApi->Unlock();
        }
    } catch (...) {
        context->Log("CSMGR: ## Fehler: ... ##");
    }
    ResetEvent(context->m_hCardStatusRunning);
    context->Log("CSMGR: Beende PC/SC Card Status Manager Thread...OK");
}
