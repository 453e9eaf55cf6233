// The CT-API manager's loop: waiting for the reader to be free, taking it over, giving it up on a
// release request, a reopen or a suspension, and closing it at the end. Its waits sleep on the
// events that end them (stop, release request, reopen, suspension change, the reader being freed)
// rather than polling.
#include "cardsvc/reader/pcsc_ctapi_mgr.h"

#include <cstdio>

#include "cardsvc/control/stack_signature_mgr.h"
#include "cardsvc/launch/hidden_program.h"
#include "cardsvc/launch/smart_card_service.h"
#include "cardsvc/reader/pcsc_card_status_mgr.h"
#include "cardsvc/reader/pcsc_ct_api_dll.h"
#include "cardsvc/reader/pcsc_reader_context.h"
#include "cardsvc/reader/pcsc_reader_registration.h"
#include "cardsvc/reader/pcsc_service_device.h"
#include "cardsvc/reader/reader_line.h"
#include "common/cardaccess/reader_port_mgr.h"
#include "common/data/exception_ext.h"
#include "common/system/registry_values.h"
#include "platform/base/clock.h"
#include "platform/base/error.h"
#include "platform/client/devices/kernel_control.h"
#include "platform/client/objects/synch.h"
#include "rdrwire/raw_channel.h"

namespace {

using registry_values::Root;

std::string Hex(const CMemBlock& block) {
    std::string text;
    char two[4];
    for (DWORD i = 0; i < block.GetLength(); ++i) {
        std::snprintf(two, sizeof two, "%02X", block[i]);
        text += two;
    }
    return text;
}

std::string TextAt(const CMemBlock& block, DWORD offset, DWORD room) {
    std::string text;
    for (DWORD i = offset; i < offset + room && i < block.GetLength() && block[i] != 0; ++i)
        text += static_cast<char>(block[i]);
    return text;
}

// The platform's records (the 756-byte reader information, the 12-byte module-store state): the reader
// library answers them bare for the readers it drives through the platform's library, a reader on the
// block protocol ends its terminal's answer with the status word. Only a 90 00 just after a whole
// record is dropped, so a record that is whole already stays as it is.
void DropStatusWordAfterRecord(CMemBlock& block, DWORD recordLength) {
    if (block.GetLength() == recordLength + 2 && block[recordLength] == 0x90 && block[recordLength + 1] == 0x00)
        block.SetLength(recordLength);
}

DWORD WordAt(const CMemBlock& block, DWORD offset) {
    DWORD value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | block[offset + static_cast<DWORD>(i)];
    return value;
}

struct TagAndClass {
    const char* tag;
    int readerClass;
};

TagAndClass TagOf(int modelClass) {
    switch (modelClass) {
        case 0: return {"KB", 2};
        case 1: return {"PP", 2};
        case 2: return {"EC", 3};
        case 3: return {"BB", 3};
        case 4: return {"BA", 1};
        case 5: return {"TPX", 2};
        case 6: return {nullptr, 3};
        default: return {"???", 0};
    }
}

}  // namespace

void CPcScCtapiMgr::Log(const std::string& text) const { m_pContext->Log(text); }

DWORD CPcScCtapiMgr::Start(CPcScReaderContext* context) {
    CPcScCtapiMgr* manager = context->m_pCtapiMgr.get();
    manager->m_pContext = context;
    if (context->m_nCtApiSlot != 0)
        manager->MonitorSharedCtapi();
    else
        manager->ManageReader();
    return 0;
}

DWORD CPcScCtapiMgr::IsPcScSupported() {
    DWORD value = 1;
    if (registry_values::ReadDword(Root::Machine, CReaderPortMgr::kProductKey, "SupportPcSc", value))
        Log("CTMGR: Support for PC/SC  configured in registry (" + std::to_string(value) + ")");
    else
        Log("CTMGR: Support for PC/SC not configured in registry -> activating");
    return value;
}

void CPcScCtapiMgr::SetConnectionState(DWORD state) {
    if (m_pContext->m_nConnectionState.exchange(state) != state) ++ReaderChangeCounter();
}

void CPcScCtapiMgr::ManageReader() {
    CPcScReaderContext& context = *m_pContext;
    m_nRetryInterval = registry_values::GetDword(Root::Machine, CReaderPortMgr::kProductKey, "RetryOpenCt", 2000);
    Log("CTMGR: Setzte <RetryOpenCt> auf " + std::to_string(m_nRetryInterval) + " ms");
    SetEvent(context.m_hCtApiRunning);
    try {
        while (WaitForSingleObject(context.m_hStopWorkers, 0) != WAIT_OBJECT_0) {
            context.m_nCtApiAlive = AliveStampNow();
            if (context.m_bHandOverSupported) {
                const int active = context.m_evPcScActive->Wait(0);
                if (active == 1 && context.m_bCtOpen) {
                    if (!GiveUpCtapi()) {
                        if (m_bReleaseRefused) {
                            // The request stays set while its program waits: not waited on (it would
                            // wake at once), but looked at again shortly, the hold may end meanwhile.
                            const HANDLE events[] = {context.m_hStopWorkers, context.m_hReopen, context.m_hSuspendChanged};
                            WaitForMultipleObjects(3, events, FALSE, kRefusedReleaseWakeMs);
                        } else {
                            // Held: sleep until a release, a reopen, a suspension or the stop.
                            const HANDLE events[] = {context.m_hStopWorkers, context.m_evPcScReleaseRequest->GetHandle(),
                                                     context.m_hReopen, context.m_hSuspendChanged};
                            WaitForMultipleObjects(4, events, FALSE, kIdleWakeMs);
                        }
                    }
                } else if (active == 1 || active == 2) {
                    // Set while this worker does not hold the reader: a former run of the service
                    // that was killed; the reader library frees a dead holder's reader.
                    if (!WaitForFreeCtapi() && WaitForSingleObject(context.m_hStopWorkers, 0) != WAIT_OBJECT_0) {
                        // Not free (held elsewhere) or suspended: sleep until it is freed, the
                        // suspension changes or the service stops.
                        if (context.m_bSuspended) {
                            const HANDLE events[] = {context.m_hStopWorkers, context.m_hSuspendChanged};
                            WaitForMultipleObjects(2, events, FALSE, kIdleWakeMs);
                        } else if (context.m_evInitOk->Wait(0) != 1) {
                            const HANDLE events[] = {context.m_hStopWorkers, context.m_evInitOk->GetHandle(),
                                                     context.m_hSuspendChanged};
                            WaitForMultipleObjects(3, events, FALSE, kIdleWakeMs);
                        }
                    }
                } else {
                    Log("CTMGR: ## Fehler: CNamedEvent - LastError:<0x ##" + std::to_string(GetLastError()) + ">");
                    WaitForSingleObject(context.m_hStopWorkers, 1000);
                }
            } else if (context.m_bCtOpen) {
                // The box reader: no application asks for it (its hand-over events, open to every
                // user, are not listened to), but a reader that stopped answering (reopen) or a
                // suspension gives it up like a release; else sleep on these events.
                if (WaitForSingleObject(context.m_hReopen, 0) == WAIT_OBJECT_0 || context.m_bSuspended) {
                    GiveUpCtapi();
                } else {
                    const HANDLE events[] = {context.m_hStopWorkers, context.m_hReopen, context.m_hSuspendChanged};
                    WaitForMultipleObjects(3, events, FALSE, kIdleWakeMs);
                }
            } else if (!WaitForFreeCtapi() && context.m_bSuspended &&
                       WaitForSingleObject(context.m_hStopWorkers, 0) != WAIT_OBJECT_0) {
                const HANDLE events[] = {context.m_hStopWorkers, context.m_hSuspendChanged};
                WaitForMultipleObjects(2, events, FALSE, kIdleWakeMs);
            }
        }
    } catch (const CExceptionExt&) {
        Log("CTMGR: ## Fehler: CException ##");
    } catch (...) {
        Log("CTMGR: ## Fehler: ... ##");
    }
    CloseResources();
    ResetEvent(context.m_hCtApiRunning);
    Log("CTMGR: Beende PC/SC Ctapi Manager Thread...OK");
}

BOOL CPcScCtapiMgr::WaitForFreeCtapi() {
    CPcScReaderContext& context = *m_pContext;
    CPcScCtApiDll* ctApi = context.m_pCtApi;
    BOOL free = !context.m_bHandOverSupported || context.m_evInitOk->Wait(0) == 1;
    if (context.m_nConnectionState != 1) SetConnectionState(0);
    if (!free || context.m_bSuspended) {
        const DWORD pid = static_cast<DWORD>(ctApi->GetPid(context.m_nReaderId));
        if (pid != m_nLastOwnerPid) {
            m_nLastOwnerPid = pid;
            Log("CTMGR: PID akt Anwendung: " + std::to_string(pid));
        }
        free = FALSE;
    } else if (!ctApi->Lock()) {
        Log("CTMGR: ## Konnte CTAPI nicht sperren ##");
    } else {
        bool opened = false;
        try {
            if (ctApi->Open()) {
                opened = true;
                TakeOver();
            } else {
                Log("CTMGR: ## Kann CT nicht \xF6"
                    "ffnen (Port: " +
                    std::to_string(context.m_nCtPort) + " , Ret: " + std::to_string(ctApi->GetLastResult()) + ") ##");
                if (ctApi->GetLastResult() == -40) {
                    Log("CTMGR: Leser ist PreConnected!!");
                    context.m_nModelClass = eModelTrxFamily;
                    SetConnectionState(1);
                } else {
                    context.m_nModelClass = eModelAbsent;
                    SetConnectionState(0);
                }
                ctApi->Unlock();
                // The retry interval, ended early by the stop.
                WaitForSingleObject(context.m_hStopWorkers, m_nRetryInterval);
                ctApi->Lock();
            }
        } catch (const CExceptionExt& e) {
            Log("CTMGR: ## FEHLER: Wait for reader (" + std::to_string(e.GetCode()) + "): " + e.GetText());
            if (opened) {
                // The reader was opened in this pass but could not be served: give it back whole,
                // so that the other workers are not blocked and the next pass tries again.
                GiveUpAfterFailure();
            }
        } catch (...) {
            Log("CTMGR: ## FEHLER: Wait for reader (...): ");
            if (opened) GiveUpAfterFailure();
        }
        ctApi->Unlock();
    }
    Log("CTMGR: WaitForFreeCtapi - Exit(free: " + std::to_string(free) +
        ", suspend: " + std::to_string(context.m_bSuspended.load()) + ")");
    return free;
}

void CPcScCtapiMgr::AnnounceToDriver() {
    CPcScReaderContext& context = *m_pContext;
    const auto value = [](HANDLE handle) { return static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(handle)); };
    DWORD handles[3] = {value(context.m_evCardInserted->GetHandle()), value(context.m_evCardReleased->GetHandle()),
                        value(context.m_evWaitForRequest->GetHandle())};
    context.m_pDevice->DoIo(rdrwire::IOCTL_SCBRIDGE_INIT_IFD, handles, sizeof handles, nullptr, 0, nullptr, TRUE);
}

std::string CPcScCtapiMgr::ReaderIdText(const CMemBlock& stored) {
    CPcScReaderContext& context = *m_pContext;
    std::string idText;
    if (stored.GetLength() > 0) {
        idText = std::string(reinterpret_cast<const char*>(stored.GetData()), stored.GetLength());
    } else {
        Log("CTMGR: Ermittle Reader ID...");
        CMemBlock answer(CPcScCtApiDll::kAnswerSize);
        BYTE dad = 1, sad = 2;
        CMemBlock command("20 13 00 46 00");
        if (context.m_pCtApi->Data(dad, sad, command, answer) && answer.GetLength() > 2)
            idText = std::string(reinterpret_cast<const char*>(answer.GetData(2)), answer.GetLength() - 2);
    }
    if (idText.size() > 15) idText.resize(15);
    context.m_sReaderIdText = idText;
    Log("CTMGR: Reader ID <" + idText + ">");
    return idText;
}

void CPcScCtapiMgr::TakeOver() {
    CPcScReaderContext& context = *m_pContext;
    CPcScCtApiDll* ctApi = context.m_pCtApi;
    SetConnectionState(2);
    ResetEvent(context.m_hReopen);
    CReaderPortMgr::ReadIdBytes(context.m_nReaderId, context.m_idBytes);
    CReaderPortMgr::ReadHw(context.m_nReaderId, context.m_hwBytes);
    Log("CTMGR: Reader ID <" + Hex(context.m_idBytes) + ">");
    CReaderPortMgr::ReadVersion(context.m_nReaderId, context.m_versionBytes);
    CSuVersion driver, firmware;
    CReaderPortMgr::GetVersions(context.m_nReaderId, driver, firmware);
    for (int i = 0; i < 4; ++i) {
        context.m_firmwareVersion.bytes[i] = firmware[i];
        context.m_driverVersion.bytes[i] = driver[i];
    }
    context.m_firmwareVersion.valid = firmware.m_nValid != 0;
    context.m_driverVersion.valid = driver.m_nValid != 0;
    Log("CTMGR: Reader Version: <" + firmware.Format() + ">/<" + driver.Format() + ">");
    const std::string idText = ReaderIdText(context.m_idBytes);
    const int modelClass = CReaderPortMgr::GetModelClassOfId(idText);
    context.m_nModelClass = modelClass;
    Log("CTMGR: Platform: " + std::to_string(modelClass));
    std::string product;
    if (modelClass == eModelTrxFamily) {
        Log("CTMGR: Platform vinta(a)");
        ctApi->GetModuleStoreInfo(context.m_moduleStoreInfo);
        ctApi->GetReaderInfo(context.m_readerInfo);
        DropStatusWordAfterRecord(context.m_readerInfo, 756);
        Log("CTMGR: ReaderInfo Size " + std::to_string(context.m_readerInfo.GetLength()) + " bytes");
        if (context.m_readerInfo.GetLength() > 0) {
            context.m_sHardwareTag = TextAt(context.m_readerInfo, 620, 3);
            product = TextAt(context.m_readerInfo, 175, 64);
            context.m_nBacklightLevel = (WordAt(context.m_readerInfo, 12) & 0x40000) != 0 ? 1 : -1;
            Log("CTMGR: ReaderInfo <" + context.m_readerInfo.GetHexText() + ">");
            Log("CTMGR: ReaderInfo.VendorString:   <" + TextAt(context.m_readerInfo, 47, 64) + ">");
            Log("CTMGR: ReaderInfo.ProductString:  <" + product + ">");
            Log("CTMGR: ReaderInfo.HardwareString: <" + TextAt(context.m_readerInfo, 620, 64) + ">");
        }
        ctApi->GetModuleStoreState(context.m_moduleStoreState);
        DropStatusWordAfterRecord(context.m_moduleStoreState, 12);
        if (context.m_moduleStoreState.GetLength() == 12)
            for (int i = 0; i < 4; ++i) context.m_firmwareVersion.bytes[i] = context.m_moduleStoreState[static_cast<DWORD>(i)];
    } else {
        Log("CTMGR: vinta(a) ModStore Info  (is:" + std::to_string(context.m_moduleStoreState.GetLength()) +
            "/ exp: 12)");
        Log("CTMGR: Platform not vinta(a)");
        context.m_nBuzzer = -1;
        context.m_nBacklightLevel = -1;
    }
    context.m_sDisplayName = CReaderPortMgr::GetDisplayNameWithLine(context.m_nReaderId, product);
    const TagAndClass tag = TagOf(modelClass);
    if (tag.tag != nullptr) context.m_sHardwareTag = tag.tag;
    context.m_nReaderClass = tag.readerClass;
    const bool noDisplay = context.m_sHardwareTag == "CGO" || context.m_sHardwareTag == "WAV";
    if ((modelClass == eModelTrxFamily || modelClass == eModelVinta) && !noDisplay) {
        Log("Setze nun Displaykontrast");
        context.m_bDisplayContrastSupported = TRUE;
        const int level = CReaderPortMgr::GetDisplayContrast(context.m_sHardwareTag);
        ctApi->SetDisplayContrast(static_cast<BYTE>((6 - level) * 8));
    } else {
        context.m_bDisplayContrastSupported = FALSE;
    }
    if (context.m_nBacklightLevel != -1 && !noDisplay) {
        Log("Setze nun DisplayBacklight");
        context.m_displayTimeout.Read();
    }
    Log("CTMGR: OK, Kein Firmware-Update....");
    Log(context.m_pStackSignatureMgr->SetCtOpen() ? "CTMGR: OK, Staple Signature Module active!"
                                                  : "CTMGR: NO Staple Signature Module active!");
    CMemBlock extra(16);
    ctApi->ReadKeyPressed(extra);
    context.m_pThread->OnReaderOpen();
    if (context.m_bTakeOverEventSupported) {
        if (context.m_evPcScActive->Wait(0) == 1)
            Log("CTMGR: PC/SC<2> hat nun die Kontrolle \xFC"
                "ber die CTAPI \xFC"
                "bernommen");
        else
            Log("CTMGR: PC/SC<2> konnte die Kontrolle \xFC"
                "ber die CTAPI nicht \xFC"
                "bernehmen ");
    } else {
        Log("CTMGR: PC/SC \xDC"
            "bernahme Event wird nicht unterst\xFCtzt!");
    }
    ctApi->Reset(context.m_nCtApiSlot);
    if (context.m_bCardEventSupported) {
        if (ctApi->SendCommandToDad65(static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(context.m_hCardStatusChanged)),
                                      static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(context.m_hSecondCardEvent))))
            Log("CTMGR: Card Status Event registriert");
        else
            Log("CTMGR:  ##FEHLER: Kann Card Status Event nicht registrieren");
    } else {
        Log("CTMGR: PC/SC Karten Event wird nicht unterst\xFCtzt!");
    }
    // The card's presence is decided before the reader is published: a program that connects as
    // soon as the reader's name appears finds its card, and nobody sees a false insertion.
    CPcScCardStatusMgr::CheckCard(&context);
    if (IsPcScSupported() != 0) {
        Log("CTMGR:  Versuche IFD Device zu \xF6"
            "ffnen...");
        // A reader pulled at any step before (its device then never comes) ends the open: the reader
        // is given up whole and waited for again, as after any unplug. Its status is what tells, as
        // for the card-status worker (4: it did not answer).
        context.m_pDevice->Open(TRUE, [&] { return ctApi->GetIccStatus(context.m_nCtApiSlot) != 4; });
        Log("CTMGR:  Versuche IFD Device zu initialisieren...");
        // The registration waits until the host lists the reader, and the host lists it only once
        // the reader answered its first requests (a card inserted is powered up then, under the
        // CT lock): the lock is given back meanwhile.
        ctApi->Unlock();
        try {
            CPcScReaderRegistration::RegisterReaderGroups(context);
            Log("CTMGR: Hey, stop for a second (in the name of love!=)");
            WaitForSingleObject(context.m_hStopWorkers, 1000);
        } catch (...) {
            ctApi->Lock();
            throw;
        }
        ctApi->Lock();
        AnnounceToDriver();
        EnsureSmartCardService([this](const std::string& line) { Log(line); });
    } else {
        Log("CTMGR: CTAPI Only Mode, no PC/SC devices");
    }
    SetEvent(context.m_hCardStatusChanged);
    m_nLastOwnerPid = kPidNotValid;
    context.m_bCtOpen = TRUE;
    ++ReaderChangeCounter();
}

void CPcScCtapiMgr::GiveUpAfterFailure() {
    CPcScReaderContext& context = *m_pContext;
    try {
        // Also without a handle: a device plugged for an open that failed is unplugged.
        context.m_pDevice->Close();
    } catch (...) {
    }
    CPcScReaderRegistration::ForgetReader(context);
    context.m_pCtApi->SendCommandToDad65(0, 0);
    context.m_bCtOpen = FALSE;
    context.m_pCtApi->Close();
    SetConnectionState(0);
    Log("CTMGR: PC/SC wartet auf Kontrolle \xFC"
        "ber CTAPI");
}

BOOL CPcScCtapiMgr::GiveUpCtapi() {
    CPcScReaderContext& context = *m_pContext;
    const BOOL release = context.m_evPcScReleaseRequest->Wait(0) == 1;
    const BOOL reopen = WaitForSingleObject(context.m_hReopen, 0) == WAIT_OBJECT_0;
    const BOOL suspended = context.m_bSuspended;
    if (!release) m_bReleaseRefused = FALSE;
    if (!release && !reopen && !suspended) return FALSE;
    // A program bound through the CtApiObj holds the reader through this connection: another
    // program's request does not take its session (its verified card) away. A reopen or a
    // suspension still closes it.
    if (!reopen && !suspended && context.CtApiClientHolds()) {
        if (!m_bReleaseRefused) {
            m_bReleaseRefused = TRUE;
            Log("CTMGR: PC/SC beh\xE4lt die Kontrolle \xFC"
                "ber die CTAPI f\xFCr den CT-API Client (PID: " +
                std::to_string(context.m_nCtApiClientPid.load()) + ")");
        }
        return FALSE;
    }
    m_bReleaseRefused = FALSE;
    Log("CTMGR: OK, PC/SC gibt die Kontrolle \xFC"
        "ber die CTAPI ab");
    Log("- Release Control Request: " + std::to_string(release));
    Log("- Reopen CT:               " + std::to_string(reopen));
    Log("- Suspend CT:              " + std::to_string(suspended));
    CPcScCtApiDll* ctApi = context.m_pCtApi;
    if (!ctApi->Lock()) {
        Log("CTMGR: ## Konnte CTAPI nicht sperren ##");
    } else {
        if (!ctApi->IsOpen()) Log("CTMGR:  ## CT nicht ge\xF6"
                                  "ffnet");
        if (ctApi->SendCommandToDad65(0, 0))
            Log("CTMGR: Card Status Event gel\xF6scht");
        else
            Log("CTMGR:  ## Kann Card Status Event nicht l\xF6schen");
        if (CPcScCardStatusMgr::IsCardAbsent(&context) == 1) {
            Log("CTMGR: \xC4ndern des Kartenstatus nicht n\xF6tig, da schon auf <KEINE KARTE>");
        } else {
            Log("CTMGR: DeactivateICC");
            ctApi->DeactivateICC(context.m_nCtApiSlot);
            Log("CTMGR: Setzte Kartenstatus auf <KEINE KARTE>");
            CPcScCardStatusMgr::SetCtStatus(&context, TRUE);
        }
        if (reopen) {
            Log("CTMGR: Reset ReOpenCtApi Event");
            ResetEvent(context.m_hReopen);
        }
        CloseDeviceAndForgetReader();
        Log("CTMGR: Schlie\xDF"
            "e nun CTAPI");
        context.m_bCtOpen = FALSE;
        ctApi->Close();
        context.m_pStackSignatureMgr->Reset();
        ctApi->Unlock();
        ++ReaderChangeCounter();
        Log("CTMGR: PC/SC wartet auf Kontrolle \xFC"
            "ber CTAPI");
    }
    return release || reopen ? TRUE : suspended;
}

void CPcScCtapiMgr::MonitorSharedCtapi() {
    CPcScReaderContext& context = *m_pContext;
    CPcScCtApiDll* ctApi = context.m_pCtApi;
    // The first slot's binding sets this event each time its connection opens or closes.
    HANDLE changed = CreateEventA(nullptr, FALSE, TRUE, nullptr);
    ctApi->AddOpenWatcher(changed);
    SetEvent(context.m_hCtApiRunning);
    BOOL seenOpen = FALSE;
    try {
        for (;;) {
            const HANDLE events[] = {context.m_hStopWorkers, changed, context.m_hReopen};
            const DWORD woke = WaitForMultipleObjects(3, events, FALSE, kIdleWakeMs);
            if (woke == WAIT_OBJECT_0) break;
            context.m_nCtApiAlive = AliveStampNow();
            const BOOL open = ctApi->IsOpen();
            if (open && !seenOpen) {
                seenOpen = FollowOpening();
                // Not taken over: the device is closed again and the next wake (or the bound) retries.
                if (!seenOpen) WaitForSingleObject(context.m_hStopWorkers, kCloseSettleMs);
            } else if (seenOpen && (!open || woke == WAIT_OBJECT_0 + 2)) {
                seenOpen = FALSE;
                FollowClosing();
                // A reopen of this slot alone: taken again at once when the connection stays open.
                if (open) SetEvent(changed);
            }
        }
    } catch (const CExceptionExt&) {
        Log("CTMGR: ## Fehler: CException ##");
    } catch (...) {
        Log("CTMGR: ## Fehler: ... ##");
    }
    if (seenOpen) FollowClosing();
    ctApi->RemoveOpenWatcher(changed);
    CloseHandle(changed);
    CloseResources();
    ResetEvent(context.m_hCtApiRunning);
    Log("CTMGR: Beende PC/SC Ctapi Manager Thread...OK");
}

BOOL CPcScCtapiMgr::FollowOpening() {
    CPcScReaderContext& context = *m_pContext;
    CPcScCtApiDll* ctApi = context.m_pCtApi;
    Log("CTMGR: CTAPI nun gef\xF6"
        "ffnet (Slot: <" + std::to_string(context.m_nCtApiSlot) + ">)");
    try {
        // The first slot's stored identification, else the reader's own.
        CMemBlock idBytes(256);
        CReaderPortMgr::ReadIdBytes(eReaderTypeBoxFirst, idBytes);
        std::string idText;
        if (ctApi->Lock()) {
            idText = ReaderIdText(idBytes);
            ctApi->Unlock();
        }
        context.m_nModelClass = CReaderPortMgr::GetModelClassOfId(idText);
        context.m_sDisplayName = CReaderPortMgr::GetDisplayName(context.m_nReaderId,
                                                                CReaderPortMgr::GetModelClass(context.m_nReaderId));
        Log("CTMGR: PC/SC \xDC"
            "bernahme Event wird nicht unterst\xFCtzt!");
        if (ctApi->Lock()) {
            ctApi->Reset(context.m_nCtApiSlot);
            ctApi->Unlock();
        }
        Log("CTMGR: PC/SC Karten Event wird nicht unterst\xFCtzt!");
        Log("MAIN:  Versuche IFD Device zu \xF6"
            "ffnen...");
        context.m_pDevice->Open(TRUE);
        Log("OK");
        Log("MAIN:  Versuche IFD Device zu initialisieren...");
        Log("Hey, stop for a second (in the name of love!=)");
        WaitForSingleObject(context.m_hStopWorkers, 1000);
        AnnounceToDriver();
        Log("OK");
        context.m_pThread->OnReaderOpen();
    } catch (const CExceptionExt& e) {
        Log("CTMGR: ## FEHLER: Wait for reader (" + std::to_string(e.GetCode()) + "): " + e.GetText());
        FollowClosing();
        return FALSE;
    }
    m_nLastOwnerPid = kPidNotValid;
    Log("CTMGR: CTAPI Open (Slot: <" + std::to_string(context.m_nCtApiSlot) + ">)");
    SetEvent(context.m_hCardStatusChanged);
    context.m_bCtOpen = TRUE;
    ++ReaderChangeCounter();
    return TRUE;
}

void CPcScCtapiMgr::CloseDeviceAndForgetReader() {
    CPcScReaderContext& context = *m_pContext;
    try {
        // Whatever this slot plugged is unplugged with the device.
        context.m_pDevice->Close();
    } catch (const CExceptionExt& e) {
        Log("CTMGR: ## Fehler: " + std::to_string(e.GetCode()));
    }
    CPcScReaderRegistration::ForgetReader(context);
}

void CPcScCtapiMgr::FollowClosing() {
    CPcScReaderContext& context = *m_pContext;
    context.m_bCtOpen = FALSE;
    Log("CTMGR: CTAPI Close (Slot: <" + std::to_string(context.m_nCtApiSlot) + ">)");
    ResetEvent(context.m_hReopen);
    CloseDeviceAndForgetReader();
    CPcScCardStatusMgr::SetCtStatus(&context, TRUE);
    ++ReaderChangeCounter();
}

BOOL CPcScCtapiMgr::CloseResources() {
    CPcScReaderContext& context = *m_pContext;
    Log("CTMGR: CloseResources () - Start");
    CPcScCtApiDll* ctApi = context.m_pCtApi;
    if (!ctApi->Lock()) {
        Log("CTMGR: ## Konnte CTAPI nicht zum Schlie\xDF"
            "en sperren ##");
        Log("CTMGR: CloseResources () - Stop");
        return FALSE;
    }
    // The second box slot's connection is the first slot's to close.
    if (context.m_nCtApiSlot == 0 && ctApi->IsOpen()) {
        Log("CTMGR: Schlie\xDF"
            "e CTAPI...OK");
        ctApi->SendCommandToDad65(0, 0);
        ctApi->Close();
        Sleep(kCloseSettleMs);
        context.m_pStackSignatureMgr->Reset();
        context.m_firmwareVersion = CPcScVersion{};
    }
    context.m_nConnectionState = 0;
    context.m_bCtOpen = FALSE;
    Log("CTMGR: Unload DLL now....");
    ctApi->Unlock();
    ++ReaderChangeCounter();
    Log("CTMGR: CloseResources () - Stop");
    return TRUE;
}

BOOL CPcScCtapiMgr::ResetUsbHubs() {
    Log("CTMGR: ResetUsbHubs () - Start");
    BOOL done = FALSE;
    if (registry_values::GetDword(Root::Machine, CReaderPortMgr::kProductKey, "ResetUsbHubs", 0) != 0) {
        const std::string installDir =
            registry_values::GetText(Root::Machine, CReaderPortMgr::kProductKey, "InstallDir", "");
        std::string program;
        const auto argv = ResetUsbHubsCommand(installDir, program);
        const UINT result = SpawnHidden(program, argv);
        if (result >= 31) {
            Log("CTMGR: ResetUsbHubs executed");
            done = TRUE;
        } else {
            Log("CTMGR: # Error ResetUsbHubs (ret=" + std::to_string(result) + ")");
        }
    } else {
        Log("CTMGR: ResetUsbHubs nicht aktiviert");
    }
    Log("CTMGR: ResetUsbHubs () - Stop (b=" + std::to_string(done) + ")");
    return done;
}
