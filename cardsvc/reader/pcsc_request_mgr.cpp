// One cycle of the request manager (fetch, dispatch, answer) and its handlers: power with the ATR's
// evaluation, protocol selection, transmit and the control-code dispatch of forwarded requests.
#include "cardsvc/reader/pcsc_request_mgr.h"

#include <algorithm>
#include <cstdio>

#include "cardsvc/base/hex_line.h"
#include "cardsvc/reader/pcsc_attributes.h"
#include "cardsvc/reader/pcsc_card_status_mgr.h"
#include "cardsvc/reader/pcsc_ct_api_dll.h"
#include "cardsvc/reader/pcsc_reader_context.h"
#include "cardsvc/reader/pcsc_service_device.h"
#include "common/cardaccess/pin_mask.h"
#include "common/cardaccess/reader_port_mgr.h"
#include "common/data/exception_ext.h"
#include "common/system/registry_values.h"
#include "platform/base/error.h"
#include "platform/client/objects/synch.h"
#include "platform/scard/smartcard_ioctl.h"
#include "rdrwire/raw_channel.h"

namespace {

using registry_values::Root;

// These values stand in the first byte of a request and choose the handler in Dispatch. A request
// of kind 0x55 wraps a smart-card control code, and ControlCode rewrites its power, protocol and
// transmit codes into the layouts of kinds 20, 21 and 22, so both routes end in the same Power,
// SetProtocol and Transmit.
constexpr BYTE kKindOpen = 10, kKindClose = 11, kKindPower = 20, kKindProtocol = 21, kKindTransmit = 22,
               kKindVendor = 30, kKindForward = 0x55;

// Upper-case hex without prefix or leading zeros, so 0x310040 gives "310040". The longest DWORD
// needs eight digits and fits the buffer.
std::string HexWord(DWORD value) {
    char text[16];
    std::snprintf(text, sizeof text, "%X", static_cast<unsigned>(value));
    return text;
}

// A forwarded request's bytes as the log may show them: a transmit's APDU that carries PIN data is
// masked (its place: after the block head, the I/O header and an address header).
std::string MaskedRequest(const CMemBlock& request, DWORD apduAt) {
    // A request that ends at or before the APDU's place holds no command, so there is nothing to
    // mask and it is logged whole. The caller passes the place because it moves: 16 in a forwarded
    // request, 10 once Rewrite has shortened it.
    if (request.GetLength() <= apduAt) return HexLine(request);
    DWORD at = apduAt;
    const BYTE* apdu = request.GetData(apduAt);
    DWORD length = request.GetLength() - apduAt;
    // The same test for the six-byte address header as in Transmit, and the two must agree. With
    // the APDU at 10 and a header in front, the command starts at 16; masking from 10 would read
    // the header bytes as the command and miss the PIN's place.
    if (length > 6 && (apdu[0] == 0 || apdu[0] == 1) && apdu[1] == 0 && apdu[2] == 0 && apdu[3] == 0) at += 6;
    if (request.GetLength() <= at) return HexLine(request);
    return HexLine(request.GetData(), at) + MaskedCommandHex(request.GetData(at), request.GetLength() - at);
}

// An answer to the IFD handler as the log may show it: after an exchange that answered a secret (a
// DECIPHER's plaintext) its bytes between the status (the first four) and the card's status word (the
// last two) are masked.
std::string LoggedAnswer(const CMemBlock& answer, const CPcScReaderContext& context) {
    const DWORD length = answer.GetLength();
    // With six bytes or fewer nothing lies between status and status word, and the check also
    // keeps length - 2 below from wrapping. SecretAnswered tells only of the current request
    // because Serve clears it before each dispatch.
    if (length <= 6 || context.m_pCtApi == nullptr || !context.m_pCtApi->SecretAnswered()) return HexLine(answer);
    std::string text = HexLine(answer.GetData(), 4);
    // An answer of 30 bytes shows bytes 0 to 3, then 24 masked ones, then bytes 28 and 29. The I/O
    // header that Transmit puts after the status is masked along with the data.
    for (DWORD i = 4; i < length - 2; ++i) text += "** ";
    return text + HexLine(answer.GetData(length - 2), 2);
}

// Reads four bytes with the lowest first, going from the last to the first: 02 00 01 00 gives
// 0x10002. It checks no length, so a caller must know that at + 3 lies inside the block.
DWORD ReadDword(const CMemBlock& block, DWORD at) {
    DWORD value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | block[at + static_cast<DWORD>(i)];
    return value;
}

// Starts the answer afresh: whatever it held is dropped and the status becomes its first four
// bytes. A handler can therefore set success first and replace it later, but has to append its
// payload after the last call.
void SetStatus(CMemBlock& answer, DWORD status) {
    answer.SetLength(0);
    answer.AppendDword(status);
}

// Moves a forwarded request into its handler's kind: kind, first input byte, the input from 2 on.
void Rewrite(CMemBlock& request, BYTE kind, bool firstInputByte) {
    CMemBlock rewritten(request.GetLength());
    // Head and control code take bytes 0 to 7 of a forwarded request, the input starts at 8. The
    // rewritten block is six bytes shorter when there is input: a transmit's APDU moves from 16 to
    // 10, and a protocol mask from 8 to 2.
    rewritten.AppendByte(kind);
    // The first input byte is doubled here and also stays at the front of the input from 2 on.
    // Power reads its type from this place, which holds the low byte of the forwarded DWORD.
    rewritten.AppendByte(firstInputByte && request.GetLength() > 8 ? request[8] : 0);
    if (request.GetLength() > 8) rewritten.AppendBytes(request.GetData(8), request.GetLength() - 8);
    // The result is built in a block of its own and copied back last, because the source bytes are
    // still read while the new ones are laid down.
    request.Resize(rewritten.GetLength());
    request.SetData(rewritten.GetData(), rewritten.GetLength());
}

// The reader's own status to a command meant for the card (the card is gone, not activated, or the
// reader failed to reach it) is no answer of the card: the status a caller gets instead; 0 for an
// answer that may pass (the reader's answers to its own class, such as a secure-terminal command
// it has no module for).
DWORD TerminalStatusForCard(const CMemBlock& command, const CMemBlock& reply) {
    // Class 0x20 marks a command to the reader itself, so the reader is the right one to answer it
    // and its reply passes unchanged, errors included.
    if (command.GetLength() > 0 && command[0] == 0x20) return 0;
    if (reply.GetLength() == 2 && reply[0] == 0x64 && reply[1] == 0xA1) return CPcScRequestMgr::kStatusNoMedia;
    if (reply.GetLength() == 2 && reply[0] == 0x64 && reply[1] == 0xA2) return CPcScRequestMgr::kStatusInvalidDeviceState;
    if (reply.GetLength() == 2 && reply[0] == 0x64 && reply[1] == 0x00) return CPcScRequestMgr::kStatusIoTimeout;
    // Anything else the reader says in the card's place, of whatever length, counts as a protocol
    // error. Passed on as data it would look like a status word from the card.
    return CPcScRequestMgr::kStatusDeviceProtocolError;
}

}  // namespace

// Called by ControlCode after a failed transmit. From state 6 it goes to 3, or to 1 when the
// status was "no media"; a state of 1 stays 1 in both cases.
void CPcScRequestMgr::LowerCardStateAfterFailure(bool noMedia) {
    // A failed exchange leaves a card at most present and unpowered; it never makes a card of an
    // empty reader, even when the card-status worker switched the state meanwhile.
    DWORD state = m_pContext->m_nPcScCardState.load();
    for (;;) {
        const DWORD lowered = noMedia ? 1 : std::min<DWORD>(state, 3);
        // When another thread changed the state in between, the exchange fails and loads the new
        // value into state, and the loop computes again from that. If the worker has just set 1,
        // the next round finds nothing to lower and returns instead of writing 3 over it.
        if (lowered == state || m_pContext->m_nPcScCardState.compare_exchange_weak(state, lowered)) return;
    }
}

void CPcScRequestMgr::Log(const std::string& text) const { m_pContext->Log(text); }

void CPcScRequestMgr::Log(const char* text) const { m_pContext->Log(text); }

CMemBlock CPcScRequestMgr::ForSlot(const char* hex) const {
    // P1 names the card's slot: ICC 1, or ICC 2 for the box reader's second slot.
    CMemBlock command(hex);
    // The byte at index 2 of the given text is only a placeholder and is overwritten: slot 0 gives
    // 01, slot 1 gives 02. A command passed here needs at least three bytes.
    command.SetAt(2, static_cast<BYTE>(m_pContext->m_nCtApiSlot + 1));
    return command;
}

// Sends a command to the reader itself, address 1, from the host, address 2. The addresses are
// local variables because the exchange changes them. It takes no lock: Power, SetProtocol and
// Transmit reach it while they hold the CT lock, and a new caller has to do likewise.
BOOL CPcScRequestMgr::ToTerminal(const CMemBlock& command, CMemBlock& answer) {
    BYTE dad = 1, sad = 2;
    return m_pContext->m_pCtApi->Data(dad, sad, command, answer);
}

// Runs one cycle and is meant to be called again with the same block: the answer left by one call
// is handed to the driver by the next, in the same device call that waits for the following
// request. An empty block means there is nothing to deliver and the call only fetches.
CPcScRequestMgr::Turn CPcScRequestMgr::Serve(CMemBlock& answer) {
    CMemBlock request(kBlockSize);
    const bool answering = answer.GetLength() > 0;
    if (answering) Log("RQMGR: Antwort an IFD Handler, warte auf Service Anforderung...");
    const BOOL fetched = m_pContext->m_pDevice->WaitingIo(rdrwire::IOCTL_SCBRIDGE_ANSWER_FETCH, answer, request);
    // Cleared whether the call succeeded or not, so an answer is handed over at most once and is
    // never sent again as the reply to a later request.
    answer.SetLength(0);
    if (!fetched) {
        const DWORD error = m_pContext->m_pDevice->GetLastError();
        // Nothing fetched or a wait called off is a normal end of the cycle, kept apart from
        // kFailed so that the caller can tell it from a device error.
        if (error == ERROR_NO_MORE_ITEMS || error == ERROR_OPERATION_ABORTED) return Turn::kNone;
        // A device not open (closed for a hand-over, or reopening) is waited for quietly.
        if (!m_pContext->m_pDevice->IsOpen()) return Turn::kFailed;
        Log("FEHLER");
        Log("RQMGR:  ### Fehler: (x) " + std::to_string(error));
        return Turn::kFailed;
    }
    Log("------------------------------");
    Log("RQMGR: <Service Request>..");
    try {
        // The mark belongs to one request. Without clearing it, a single secret answer would have
        // all later answers masked in the log as well.
        if (m_pContext->m_pCtApi != nullptr) m_pContext->m_pCtApi->ClearSecretAnswered();
        Dispatch(request, answer);
        if (m_pContext->Logging())
            Log("RQMGR: <Antwortdaten>...Len: " + std::to_string(answer.GetLength()) +
                " Data: " + LoggedAnswer(answer, *m_pContext));
    } catch (const CExceptionExt& e) {
        // Unanswered: the driver ends the request by its bound.
        Log("RQMGR:  ### Fehler: (x) " + std::to_string(e.GetCode()));
        // Handlers write a success status before they do their work, so an exception can leave a
        // half-built answer that says success. Emptying it keeps the next call from delivering
        // that.
        answer.SetLength(0);
        return Turn::kFailed;
    } catch (...) {
        Log("RQMGR:  ### Fehler: (e) ");
        answer.SetLength(0);
        return Turn::kFailed;
    }
    // A request dispatched to no answer (an unknown kind) is answered too short, as an empty answer
    // is: its caller learns that no answer fitted.
    if (answer.GetLength() == 0) answer.AppendByte(0);
    return Turn::kServed;
}

// Leaves the answer empty for a request of one byte or none and for an unknown kind, which Serve
// turns into a single zero byte. Past the length check the handlers may read request[1] without a
// check of their own.
void CPcScRequestMgr::Dispatch(CMemBlock& request, CMemBlock& answer) {
    answer.SetLength(0);
    if (request.GetLength() <= 1) return;
    switch (request[0]) {
        case kKindOpen:
            SetStatus(answer, 0);
            Log("RQMGR: CMD:<Device Open>");
            return;
        case kKindClose:
            SetStatus(answer, 0);
            Log("RQMGR: CMD:<Device Close>");
            return;
        // Requests of the direct kinds go straight to the handler. They get none of what
        // ControlCode adds around it, such as the skipped power-down, the removal of 90 00 or the
        // lowering of the card state after a failed transmit.
        case kKindPower:
            Power(request[1], answer);
            return;
        case kKindProtocol:
            SetProtocol(request, answer);
            return;
        case kKindTransmit:
            Transmit(request, answer);
            return;
        case kKindVendor:
            m_vendor.DeviceRequestVendorIoCtrl(request, answer);
            return;
        case kKindForward:
            ControlCode(request, answer);
            return;
        default:
            Log("RQMGR:  ## Fehlerhafter ServiceIoControllCode " + std::to_string(request[0]));
            return;
    }
}

// Turns a forwarded smart-card control code into a call of the matching handler and keeps the
// state that spans several codes: the skipped power-down, the active protocol and the card state.
// Each path fills the answer itself or through the handler it calls, starting with a status.
void CPcScRequestMgr::ControlCode(CMemBlock& request, CMemBlock& answer) {
    // The head and the control code; a code that takes no input (GET_STATE) comes without any.
    if (request.GetLength() < 8) {
        SetStatus(answer, kStatusInvalidParameter);
        return;
    }
    // The code lies behind the four head bytes, lowest byte first: 40 00 31 00 reads as 0x310040.
    const DWORD code = ReadDword(request, 4);
    switch (code) {
        case scard::IOCTL_SMARTCARD_POWER: {
            Log("RQMGR: IOCTL_SMARTCARD_POWER");
            if (request.GetLength() < 9) {
                SetStatus(answer, kStatusInvalidParameter);
                return;
            }
            Rewrite(request, kKindPower, true);
            // A new power request settles the card's state itself, so a power-down still owed from
            // before is dropped. Otherwise the next GET_STATE would switch off a card that this
            // request has just powered.
            m_pContext->m_bPowerDownSkipped = FALSE;
            const BYTE type = request[1];
            // The skip is good for one power-down only. It is reported as done, while
            // m_bPowerDownSkipped remembers that the card is in fact still powered; GET_STATE
            // makes up for it unless another power request comes first.
            if (type == 0 && m_pContext->m_bSkipNextPowerDown) {
                Log("RQMGR: skipping...");
                m_pContext->m_bSkipNextPowerDown = FALSE;
                m_pContext->m_bPowerDownSkipped = TRUE;
                SetStatus(answer, 0);
                return;
            }
            Power(type, answer);
            // Power ends a power-down with 90 00 behind the status. A caller of this control code
            // expects no output from a power-down, so the six bytes are cut to the four of the
            // status.
            if (answer.GetLength() == 6 && ReadDword(answer, 0) == 0 && answer[4] == 0x90 && answer[5] == 0x00)
                answer.SetLength(4);
            return;
        }
        case scard::IOCTL_SMARTCARD_GET_ATTRIBUTE:
            Log("RQMGR: IOCTL_SMARTCARD_GET_ATTRIBUTE");
            CPcScAttributes::GetAttribute(*m_pContext, *this, request, answer);
            return;
        case scard::IOCTL_SMARTCARD_SET_ATTRIBUTE:
            Log("RQMGR: IOCTL_SMARTCARD_SET_ATTRIBUTE");
            CPcScAttributes::SetAttribute(*m_pContext, request, answer);
            return;
        case scard::IOCTL_SMARTCARD_CONFISCATE:
        case scard::IOCTL_SMARTCARD_EJECT:
        case scard::IOCTL_SMARTCARD_SWALLOW:
            Log("RQMGR: IOCTL not supported");
            SetStatus(answer, kStatusNotSupported);
            return;
        case scard::IOCTL_SMARTCARD_TRANSMIT: {
            Log("RQMGR: IOCTL_SMARTCARD_TRANSMIT");
            if (m_pContext->Logging()) Log(" Raw: " + MaskedRequest(request, 16));
            if (request.GetLength() < 16) {
                // Too short for its I/O header: no command to send, and no success to report.
                SetStatus(answer, kStatusInvalidParameter);
                return;
            }
            // A command to the card ends the permission to skip: the power-down after it is
            // carried out, so the card does not stay powered with what this exchange left in it.
            m_pContext->m_bSkipNextPowerDown = FALSE;
            Rewrite(request, kKindTransmit, true);
            if (m_pContext->Logging()) Log(" > " + MaskedRequest(request, 10));
            Transmit(request, answer);
            if (m_pContext->Logging()) Log(" < " + LoggedAnswer(answer, *m_pContext));
            // Transmit sets a status on each of its paths, so four bytes are there to read. Any
            // failure also drops the selected protocol, since the card has to be powered and a
            // protocol selected again before its state can be relied on.
            if (ReadDword(answer, 0) != 0) {
                m_pContext->m_nActiveProtocol = 0;
                LowerCardStateAfterFailure(ReadDword(answer, 0) == kStatusNoMedia);
            }
            return;
        }
        case scard::IOCTL_SMARTCARD_IS_PRESENT:
        case scard::IOCTL_SMARTCARD_IS_ABSENT:
            Log(code == scard::IOCTL_SMARTCARD_IS_PRESENT ? "RQMGR: IOCTL_SMARTCARD_IS_PRESENT"
                                                          : "RQMGR: IOCTL_SMARTCARD_IS_ABSENT");
            SetStatus(answer, kStatusInvalidParameter);
            return;
        case scard::IOCTL_SMARTCARD_SET_PROTOCOL:
            Log("RQMGR: IOCTL_SMARTCARD_SET_PROTOCOL");
            // Head, code and a protocol mask of four bytes make exactly 12. After the rewrite the
            // mask lies at 2 to 5, where SetProtocol reads it.
            if (request.GetLength() != 12) {
                SetStatus(answer, kStatusInvalidParameter);
                return;
            }
            Rewrite(request, kKindProtocol, false);
            SetProtocol(request, answer);
            return;
        case scard::IOCTL_SMARTCARD_GET_STATE: {
            Log("RQMGR: IOCTL_SMARTCARD_GET_STATE");
            Log(" - HasSkippedPowerDown: " + std::to_string(m_pContext->m_bPowerDownSkipped.load()));
            // Reading and clearing in one step lets the owed power-down run only once. It has to
            // come before the state is read below, because Power sets that state to 3, or to 1 for
            // an empty reader; its own answer is of no interest here.
            if (m_pContext->m_bPowerDownSkipped.exchange(FALSE)) {
                CMemBlock ignored(64);
                Power(0, ignored);
            }
            // The card events are what the driver tells the resource manager: a state that says
            // "present" while they say "no card" would make it power a card that is not there.
            // A card a CT-API client holds is none for the smart-card subsystem, also before the
            // card-status worker's next look has switched the events.
            const DWORD state = CPcScCardStatusMgr::IsCardAbsent(m_pContext) == 1 || m_pContext->CtApiClientHolds()
                                    ? 1
                                    : m_pContext->m_nPcScCardState.load();
            SetStatus(answer, 0);
            answer.AppendDword(state);
            Log(" - Current State: " + std::to_string(state));
            Log(" - Prot Selected: " + std::to_string(m_pContext->m_nActiveProtocol.load()));
            return;
        }
        case scard::IOCTL_SMARTCARD_GET_LAST_ERROR:
            Log("RQMGR: IOCTL_SMARTCARD_GET_LAST_ERROR");
            SetStatus(answer, kStatusInvalidParameter);
            return;
        case 0x310040:
            Log("RQMGR: IOCTL_SMARTCARD_GET_PERF_CNTR");
            SetStatus(answer, kStatusInvalidParameter);
            return;
        default:
            // Control codes of device type 0x31 with function numbers 0x800 to 0xFFF, the range
            // left to vendors: 0x312000 is function 0x800, 0x313FFC is 0xFFF. The vendor handler
            // gets the request without its four head bytes, so that it begins with the control
            // code.
            if (code >= 0x312000 && code <= 0x313FFC) {
                Log("RQMGR: IOCTL_SMARTCARD_VENDOR");
                m_vendor.DeviceRequestVendorIoCtrl(request.Mid(4), answer);
                return;
            }
            Log("RQMGR: IOCTL unkown (0x" + HexWord(code) + ") Func: " + std::to_string((code >> 2) & 0xFFFF));
            SetStatus(answer, kStatusInvalidParameter);
            return;
    }
}

// Mapping is on unless the registry value is set to 0. The value is read at each call, so a change
// takes effect at the next power-up of a memory card without a restart.
DWORD CPcScRequestMgr::IsMapAtr() {
    const DWORD value = registry_values::GetDword(Root::Machine, CReaderPortMgr::kProductKey, "MapAtr", 1);
    Log("RQMGR: Map ATR: " + std::to_string(value));
    return value;
}

// Switches the card off (type 0) or on (1 cold, 2 warm) and answers a status, followed by 90 00
// for a power-down or by the ATR for a power-up. Apart from the failed lock, all branches run on
// to the one Unlock at the end; a return added between them would leave the CT interface locked.
void CPcScRequestMgr::Power(BYTE type, CMemBlock& answer) {
    static const char* const kTypes[] = {"Power Down", "Cold", "Warm"};
    Log(std::string("RQMGR: CMD:<Reader Power> - Type: ") + (type < 3 ? kTypes[type] : "") + " (" +
        std::to_string(type) + ")");
    // Back to the defaults before the ATR is read, since EvaluateAtr writes only the values the
    // ATR carries. Those of the previous card would otherwise stay in force.
    m_atrValues = CPcScAtrValues{};
    SetStatus(answer, 0);
    CPcScCtApiDll* ctApi = m_pContext->m_pCtApi;
    if (!ctApi->Lock()) {
        Log("RQMGR: ## Konnte CTAPI nicht sperren ##");
        SetStatus(answer, kStatusUnrecognizedMedia);
        return;
    }
    if (CPcScCardStatusMgr::IsCardAbsent(m_pContext) == 1) {
        m_pContext->m_nPcScCardState = 1;
        SetStatus(answer, kStatusNoMedia);
        Log("RQMGR: Keine Karte also kein ATR");
    } else if (type == 0) {
        // While a CT-API client is registered, or when the registry value PowerDown is 0, the card
        // stays powered. The answer and state 3 are the same as after a real power-down, so the
        // caller sees no difference.
        if (m_pContext->m_nCtApiClientPid != 0) {
            Log("RQMGR: CTAPI Init aktiv -> Skipping");
        } else if (registry_values::GetDword(Root::Machine, CReaderPortMgr::kProductKey, "PowerDown", 1) != 0) {
            Log("RQMGR: Power Down  wird ausgef\xFChrt");
            ctApi->DeactivateICC(m_pContext->m_nCtApiSlot);
            // Only a real deactivation ends the card's session: the protocol learned from its ATR
            // is void, and the raised activation id no longer matches one noted earlier.
            m_nProtocolFromAtr = 255;
            ++m_pContext->m_nActivationId;
        } else {
            Log("RQMGR: Power Down nicht eingeschaltet -> Skipping");
        }
        answer.AppendByte(0x90);
        answer.AppendByte(0x00);
        m_pContext->m_nPcScCardState = 3;
    } else if (type <= 2 && m_pContext->CtApiClientHolds()) {
        // The card is a CT-API client's: powering it would reset it under the client. Asked under
        // the CT lock, which the client's exchanges take too.
        m_pContext->m_nPcScCardState = 1;
        SetStatus(answer, kStatusNoMedia);
        Log("RQMGR: CTAPI Init aktiv -> Karte belegt");
    } else if (type <= 2) {
        // The card is switched off first for both types, so cold and warm take the same way here
        // and the card starts from an unpowered state.
        ctApi->DeactivateICC(m_pContext->m_nCtApiSlot);
        CMemBlock command("20 12 00 01 03 80 01 00 00");
        command.SetAt(2, static_cast<BYTE>(m_pContext->m_nCtApiSlot + 1));
        CMemBlock atr(CPcScCtApiDll::kAnswerSize);
        if (!ToTerminal(command, atr)) {
            SetStatus(answer, kStatusUnrecognizedMedia);
            Log("RQMGR:  ## Fehler beim Zugriff auf die CTAPI ## RET:" + HexWord(kStatusUnrecognizedMedia));
        } else {
            Log("RQMGR: ATR # " + HexLine(atr));
            // The reader's two status bytes follow the ATR and do not belong to it: 3B 00 90 00
            // leaves 3B 00.
            if (atr.GetLength() > 2) atr.SetLength(atr.GetLength() - 2);
            m_pContext->m_atr.Resize(atr.GetLength());
            m_pContext->m_atr.SetData(atr.GetData(), atr.GetLength());
            const BOOL specific = EvaluateAtr();
            // Taken from the context and only after EvaluateAtr, which may have put another ATR
            // there for a memory card. The local block still holds what the reader sent.
            answer.Append(m_pContext->m_atr);
            // State 6 says the protocol is fixed, 5 that it may still be negotiated; SetProtocol
            // moves the card on to 6.
            m_pContext->m_nPcScCardState = specific ? 6 : 5;
            ++m_pContext->m_nActivationId;
        }
    }
    ctApi->Unlock();
}

// Reads the ATR in the context, sets m_nProtocolFromAtr and the active protocol from it, and may
// replace the ATR of a memory card. The result is TRUE when the card's mode is already fixed. It
// can send a command to the reader, so it runs under the lock that Power holds.
BOOL CPcScRequestMgr::EvaluateAtr() {
    CMemBlock& atr = m_pContext->m_atr;
    BOOL specific = FALSE;
    if (atr.GetLength() < 2) {
        m_nProtocolFromAtr = 255;
        specific = TRUE;
    } else if (atr[0] == 0x3B || atr[0] == 0x3F) {
        m_nProtocolFromAtr = 0;
        const BYTE t0 = atr[1];
        DWORD at = 2;
        // The high bits of T0 announce which of TA1, TB1, TC1 and TD1 follow, in this order, and
        // each one present moves the position on. With 3B 90 11 81, T0 announces TA1 and TD1, so
        // 11 is stepped over and 81 is read as TD1.
        if (t0 & 0x10) ++at;
        if (t0 & 0x20) ++at;
        if (t0 & 0x40) m_atrValues.n = atr[at++];
        // An ATR that announces TD1 but ends before it is treated like one without TD1 and stays
        // at T=0.
        if ((t0 & 0x80) && at < atr.GetLength()) {
            const BYTE td1 = atr[at++];
            Log("RQMGR: TD1 in ATR auf Pos:" + std::to_string(at));
            m_nProtocolFromAtr = td1 & 1;
            // TA2 stands for the specific mode: the card has settled on its protocol and offers no
            // negotiation.
            if (td1 & 0x10) {
                specific = TRUE;
                ++at;
            }
            if (td1 & 0x20) ++at;
            if (td1 & 0x40) m_atrValues.wi = atr[at++];
            if ((td1 & 0x80) && at < atr.GetLength()) {
                const BYTE td2 = atr[at++];
                if (td2 & 0x10) m_atrValues.ifsc = atr[at++];
                if (td2 & 0x20) {
                    // One byte carries both waiting times, the block's in the high half and the
                    // character's in the low half: 45 gives bwi 4 and cwi 5.
                    m_atrValues.bwi = static_cast<BYTE>(atr[at] >> 4);
                    m_atrValues.cwi = static_cast<BYTE>(atr[at] & 0x0F);
                    ++at;
                }
                // TD1 names T=0 as the first protocol and TD2 names T=1 as another. The reader is
                // asked to prefer T=1 only if the registry value PrefereT1 is set, with the same
                // command that SetProtocol builds for T=1.
                if ((td1 & 0x0F) == 0 && (td2 & 0x0F) == 1) {
                    Log("RQMGR: Karte unterst\xFCtzt sowohl T=0 & T=1");
                    if (registry_values::GetDword(Root::Machine, CReaderPortMgr::kProductKey, "PrefereT1", 0) != 0) {
                        Log("RQMGR: Set T=1");
                        CMemBlock answer(64);
                        if (ToTerminal(ForSlot("80 60 01 00 03 22 01 02"), answer)) {
                            Log("RQMGR: Set T1 liefert <" + HexLine(answer) + ">");
                            const bool ok = answer.GetLength() == 2 && answer[0] == 0x90 &&
                                            (answer[1] == 0 || answer[1] == 1);
                            Log(ok ? "RQMGR: Set T1 OK" : "RQMGR: Set T1 FEHLER");
                        } else {
                            Log("RQMGR:  ## Fehler beim Zugriff auf die CTAPI ## RET:" +
                                std::to_string(m_pContext->m_pCtApi->GetLastResult()));
                        }
                    }
                }
            }
        } else {
            Log("RQMGR: Kein TD1 in ATR");
        }
    } else {
        // Any other first byte is taken for a memory card, told apart by its high half: A2 gives
        // 4, the two-wire kind. Only when the half is none of the three is the whole byte compared
        // with 2C; what is left becomes 5.
        switch (atr[0] & 0xF0) {
            case 0x80: m_nProtocolFromAtr = 3; break;
            case 0x90: m_nProtocolFromAtr = 2; break;
            case 0xA0: m_nProtocolFromAtr = 4; break;
            default: m_nProtocolFromAtr = atr[0] == 0x2C ? 6 : 5; break;
        }
    }
    const char* text = "Keins";
    const char* mapped = nullptr;
    // The registry is asked only for kinds 2, 3, 4 and 6, which have a replacement ATR below.
    // Processor cards, kind 5 and an absent protocol always keep the ATR they came with.
    const DWORD map = m_nProtocolFromAtr >= 2 && m_nProtocolFromAtr != 5 && m_nProtocolFromAtr != 255 ? IsMapAtr() : 0;
    switch (m_nProtocolFromAtr) {
        case 0:
            text = "T=0";
            // The active protocol is a bit mask as the smart-card subsystem uses it, 1 for T=0 and
            // 2 for T=1, and not the number kept in m_nProtocolFromAtr. The memory-card kinds are
            // entered as T=1 as well.
            m_pContext->m_nActiveProtocol = 1;
            break;
        case 1:
            text = "T=1";
            m_pContext->m_nActiveProtocol = 2;
            break;
        case 2:
            m_pContext->m_nActiveProtocol = 2;
            if (map) {
                text = "3 Wired (mapped to T=1)";
                mapped = "3B 8F 80 01 80 4F 0C A0 00 00 03 06 0F 00 00 00 00 00 00";
                specific = FALSE;
            } else {
                text = "3 Wired";
                specific = TRUE;
            }
            break;
        case 3:
            m_pContext->m_nActiveProtocol = 2;
            specific = TRUE;
            if (map) {
                text = "I2C (mapped to T=1)";
                const BYTE second = atr[1];
                // The second byte must end in two set bits and have C0 or E0 in its top three. C3
                // meets both and gets the ATR with 0E; A3 fails the second test, since A0 is not
                // above A0, and gets the one with 0D.
                mapped = (second & 0x03) == 0x03 && (second & 0xE0) > 0xA0
                             ? "3B 8F 80 01 80 4F 0C A0 00 00 03 06 0E 00 00 00 00 00 00"
                             : "3B 8F 80 01 80 4F 0C A0 00 00 03 06 0D 00 00 00 00 00 00";
            } else {
                text = "I2C";
            }
            break;
        case 4:
            m_pContext->m_nActiveProtocol = 2;
            specific = TRUE;
            text = map ? "2 Wired (mapped to T=1)" : "2 Wired";
            if (map) mapped = "3B 8F 80 01 80 4F 0C A0 00 00 03 06 10 00 00 00 00 00 00";
            break;
        case 5:
            m_pContext->m_nActiveProtocol = 2;
            specific = TRUE;
            text = "Telefon";
            break;
        case 6:
            m_pContext->m_nActiveProtocol = 2;
            if (map) {
                text = "Atmel 88SC1608 (mapped to T=1)";
                mapped = "3B 8F 80 01 80 4F 0C A0 00 00 03 06 0D 00 00 00 00 00 01";
                specific = FALSE;
            } else {
                text = "Atmel 88SC1608";
                specific = TRUE;
            }
            break;
        default:
            specific = TRUE;
            break;
    }
    if (mapped != nullptr) {
        CMemBlock replaced(mapped);
        BYTE check = 0;
        // The replacement texts lack their check byte, which an ATR offering T=1 has to carry. It
        // is the exclusive-or of all bytes after the first: for the three-wire text it comes to 67
        // and makes the ATR 20 bytes long. A changed text therefore needs no new check byte worked
        // out by hand.
        for (DWORD i = 1; i < replaced.GetLength(); ++i) check ^= replaced[i];
        replaced.AppendByte(check);
        atr.Resize(replaced.GetLength());
        atr.SetData(replaced.GetData(), replaced.GetLength());
    }
    Log(std::string("RQMGR:  Protocol from ATR liefert:<") + text + ">");
    Log("RQMGR:  ATR:<" + HexLine(atr) + ">");
    return specific;
}

// Selects the wanted protocol in the reader and answers a status, followed on the main path by the
// protocol now in force. Masks other than exactly 1 or 2, such as 3 for "either", send no command
// and leave the choice as it is.
void CPcScRequestMgr::SetProtocol(const CMemBlock& request, CMemBlock& answer) {
    const DWORD wanted = request.GetLength() >= 6 ? ReadDword(request, 2) : 0;
    BYTE protocolByte = 0;
    bool dontSet = false;
    const char* text = "T=UNDEF | OPTIMAL | RAW | Tx | DEFAULT";
    if (wanted == 1) {
        protocolByte = 1;
        text = "T=0";
    } else if (wanted == 2) {
        protocolByte = 2;
        text = "T=1";
    } else {
        dontSet = true;
    }
    Log(std::string("RQMGR: CMD:SetProtocol <") + text + "> <" + std::to_string(wanted) + ">");
    if (!m_pContext->m_bProtocolSelectionSupported) {
        Log("RQMGR: Leser kann kein Protokoll setzten - schade ");
        dontSet = true;
    }
    // Cleared before anything can fail, so that each early exit leaves no protocol selected. The
    // new value is entered only near the end.
    m_pContext->m_nActiveProtocol = 0;
    SetStatus(answer, 0);
    if (CPcScCardStatusMgr::IsCardAbsent(m_pContext) == 1) {
        SetStatus(answer, kStatusNoMedia);
        Log("RQMGR:  ## Keine Karte Fehler ##");
        return;
    }
    CPcScCtApiDll* ctApi = m_pContext->m_pCtApi;
    // From here on the lock is held, and a return has to release it first, as the branch for a
    // client's card does.
    if (!ctApi->Lock()) {
        SetStatus(answer, kStatusIoTimeout);
        Log("RQMGR: ## Konnte CTAPI nicht sperren ##");
        return;
    }
    if (m_pContext->CtApiClientHolds()) {
        SetStatus(answer, kStatusNoMedia);
        Log("RQMGR: CTAPI Init aktiv -> Karte belegt");
        ctApi->Unlock();
        return;
    }
    CMemBlock command = ForSlot("80 60 01 00 03 22 01");
    // The last byte is the protocol, 1 for T=0 and 2 for T=1. For T=1 in the second slot the
    // command reads 80 60 02 00 03 22 01 02.
    command.AppendByte(protocolByte);
    Log("RQMGR: Set B0/B1 SetInterfaceParameter: <" + HexLine(command) + ">");
    CMemBlock reply(64);
    // When no command is sent there is nothing the reader could refuse, so the request counts as
    // accepted. A failed exchange is tracked apart from a refusal because the two end in different
    // statuses.
    bool accepted = dontSet;
    bool failed = false;
    if (dontSet) {
        Log("RQMGR: Don't Set Protocol ");
    } else if (!ToTerminal(command, reply)) {
        SetStatus(answer, kStatusUnrecognizedMedia);
        Log("RQMGR:  ## Fehler beim Zugriff auf die CTAPI ## RET:" + std::to_string(ctApi->GetLastResult()));
        failed = true;
    } else {
        Log("RQMGR: Antwort B0/B1 SetInterfaceParameter: <" + HexLine(reply) + ">");
        // Both 90 00 and 90 01 count as consent; any other reply is a refusal and becomes "not
        // supported".
        accepted = reply.GetLength() == 2 && reply[0] == 0x90 && (reply[1] == 0 || reply[1] == 1);
    }
    if (!failed && !accepted) {
        SetStatus(answer, kStatusNotSupported);
        Log("RQMGR: Setzten des Protokolls nicht m\xF6glich");
    } else if (!failed) {
        m_pContext->m_nPcScCardState = 6;
        Log("RQMGR: OK, Protokoll gesetzt oder Nicht n\xF6tig");
        int code = 0;
        if (m_pContext->m_bProtocolSelectionSupported) {
            Log("RQMGR: Frage Leser nach gesetztem...");
            // A reader that can switch is asked what it really uses, which may differ from the
            // wish. One that cannot is taken to use the wanted protocol, or the one from the ATR
            // if the wish named no single one.
            code = GetCurrentProtocol();
        } else {
            Log("RQMGR: Setze akt. Protokoll aus ATR ermitteltes..");
            code = wanted == 1 ? 0 : wanted == 2 ? 1 : m_nProtocolFromAtr;
        }
        DWORD status = 0, selected = 0;
        const char* name = "FEHLER";
        switch (code) {
            case 0: name = "T=0"; selected = 1; break;
            case 1: name = "T=1"; selected = 2; break;
            // The memory-card kinds are reported as 0x10000, the subsystem's mask for the raw
            // protocol.
            case 2: name = "I2C"; selected = 0x10000; break;
            case 3: name = "2 Wired"; selected = 0x10000; break;
            case 4: name = "3 Wired"; selected = 0x10000; break;
            case 5: name = "Telefon"; selected = 0x10000; break;
            case 255: name = "Keins"; status = kStatusNotSupported; break;
            // Also reached by the 254 that GetCurrentProtocol returns when the reader gave no
            // usable reply. That is an error only if a certain protocol was asked for.
            default:
                if (dontSet) {
                    name = "Not Set";
                    selected = m_pContext->m_nActiveProtocol;
                } else {
                    status = kStatusNotSupported;
                }
                break;
        }
        m_pContext->m_nActiveProtocol = selected;
        SetStatus(answer, status);
        // The caller gets eight bytes, status and then mask: for T=1 they are 00 00 00 00 02 00 00
        // 00.
        answer.AppendDword(selected);
        Log(std::string("RQMGR: Ermittle gesetztes Protokoll:<") + name + ">");
        Log("RQMGR: Antwort <" + HexLine(answer) + ">");
    }
    ctApi->Unlock();
}

// Asks the reader why the last exchange with the card failed. Transmit calls it still under its
// lock, so that no client's exchange can come in between and change the reason. A failed exchange
// or a reply of another length than eight gives -1, which Transmit reports as a protocol error.
int CPcScRequestMgr::GetExtendedError() {
    CMemBlock answer(64);
    if (!ToTerminal(ForSlot("20 13 01 00 00"), answer) || answer.GetLength() != 8) return -1;
    return answer[2];
}

int CPcScRequestMgr::GetCurrentProtocol() {
    CMemBlock answer(64);
    // The length check covers the read at index 5. The 254 for a failure is kept apart from 255,
    // which SetProtocol reads as "no protocol".
    if (!ToTerminal(ForSlot("20 13 01 00"), answer) || answer.GetLength() != 8) return 254;
    return answer[5];
}

// Sends one command to the card or the reader and answers status, I/O header and reply. The
// request holds its kind, one byte, an eight-byte I/O header and the APDU from 10 on. Failures are
// told by the status alone, on which ControlCode lowers the card state.
void CPcScRequestMgr::Transmit(const CMemBlock& request, CMemBlock& answer) {
    if (m_pContext->Logging()) Log("RQMGR: CMD:Transmit - Type: <" + std::to_string(request[1]) + ">");
    SetStatus(answer, 0);
    if (CPcScCardStatusMgr::IsCardAbsent(m_pContext) == 1) {
        // "No card", which the resource manager takes as the card gone: any other status would
        // pass for a card still there.
        SetStatus(answer, kStatusNoMedia);
        Log("RQMGR:  ## Keine Karte Fehler ##");
        return;
    }
    CPcScCtApiDll* ctApi = m_pContext->m_pCtApi;
    // Every return between here and the Unlock at the end has to release the lock itself.
    if (!ctApi->Lock()) {
        SetStatus(answer, kStatusUnrecognizedMedia);
        Log("RQMGR: ## Konnte CTAPI nicht sperren ##");
        return;
    }
    // A card a CT-API client holds is none for the smart-card subsystem: no command reaches it, and
    // no protection code's reset either. Asked under the CT lock, which the client's exchanges take too.
    if (m_pContext->CtApiClientHolds()) {
        SetStatus(answer, kStatusNoMedia);
        Log("RQMGR: CTAPI Init aktiv -> Karte belegt");
        ctApi->Unlock();
        return;
    }
    if (ctApi->ResetIfAuthCodeActive()) Log("RQMGR: AuthCode aktiv -> Reset");
    CMemBlock apdu = request.GetLength() > 10 ? request.Mid(10) : CMemBlock(1);
    if (request.GetLength() <= 10) apdu.SetLength(0);
    // The address of the first slot's card is 0 and that of the second slot's is 2, because 1 is
    // the reader. This differs from ForSlot, where the slots count 1 and 2.
    BYTE dad = m_pContext->m_nCtApiSlot == 0 ? 0 : static_cast<BYTE>(m_pContext->m_nCtApiSlot + 1);
    BYTE sad = 2;
    // Six bytes in front of the command may name the addresses: 00 00 00 00 01 02 followed by a
    // command sends it to the reader, address 1, from 2. At least one byte has to follow, so the
    // command is never empty after the cut.
    if (apdu.GetLength() > 6 && (apdu[0] == 0 || apdu[0] == 1) && apdu[1] == 0 && apdu[2] == 0 && apdu[3] == 0) {
        Log("RQMGR: CTAPI Header entdeckt");
        dad = apdu[4];
        sad = apdu[5];
        apdu = apdu.Mid(6);
        if (dad == kDadCardEvents || dad == kDadSBlock) {
            // Card-event handles and the link's S-block address are the service's own business.
            Log("RQMGR: ## Ziel " + std::to_string(dad) + " nicht erlaubt ##");
            SetStatus(answer, kStatusInvalidParameter);
            ctApi->Unlock();
            return;
        }
    } else {
        Log("RQMGR: KEIN CTAPI Header");
    }
    // These two commands are carried out by the reader, although the caller may have addressed the
    // card. With the address set to 1 the reply also counts as the reader's own and is passed on
    // unchanged.
    if (apdu.GetLength() >= 7 && apdu[0] == 0x20 && (apdu[1] == 0x18 || apdu[1] == 0x19) && apdu[2] == 0x01 &&
        apdu[3] == 0x00) {
        dad = 1;
        Log("RQMGR: Kommando ist PV oder MV -> Dat wird auf CT gesetzt");
    }
    // The header in front of each reply names protocol 2 and its own length of 8, both lowest byte
    // first. It is fixed and does not follow the active protocol.
    static const BYTE kIoHeader[] = {0x02, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00};
    CMemBlock reply(CPcScCtApiDll::kAnswerSize);
    // Kept because dad no longer holds the target after the exchange, and the check for a reader's
    // reply below needs to know whom the command was meant for.
    const BYTE target = dad;  // the exchange turns the addresses round
    if (!ctApi->Data(dad, sad, apdu, reply)) {
        SetStatus(answer, kStatusIoDeviceError);
        Log("RQMGR:  ## Fehler beim Zugriff auf die CTAPI ## RET:" + HexWord(kStatusIoDeviceError));
    } else {
        if (m_pContext->Logging())
            Log("RQMGR: ResponseData: <" +
                MaskedAnswerHex(apdu.GetData(), apdu.GetLength(), reply.GetData(), reply.GetLength()) + ">");
        const DWORD n = reply.GetLength();
        if (n == 2 && reply[0] == 0x64 && reply[1] == 0xA8) {
            const int extended = GetExtendedError();
            // A code of 0, 2 or 3 becomes a data error and 1 a timeout. All else, also the -1 for
            // a failed query, becomes a device protocol error.
            const DWORD status = extended == 0 || extended == 2 || extended == 3 ? kStatusCardDataError
                                 : extended == 1                              ? kStatusIoTimeout
                                                                              : kStatusDeviceProtocolError;
            SetStatus(answer, status);
            answer.AppendBytes(kIoHeader, sizeof kIoHeader);
            Log("RQMGR: Protocol Fehler (1) ExtErr:<" + std::to_string(extended) + "> Rsp:<" + HexLine(reply) +
                "> -> IOCRTL Status:<0x" + HexWord(status) + ">");
        } else if (n == 2 && reply[0] == 0x64 && (reply[1] == 0xA3 || reply[1] == 0xA4)) {
            SetStatus(answer, kStatusDeviceProtocolError);
            answer.AppendBytes(kIoHeader, sizeof kIoHeader);
            Log("RQMGR: Protocol Fehler (2) Rsp:<" + HexLine(reply) + "> -> IOCRTL Status:<0x" +
                HexWord(kStatusDeviceProtocolError) + ">");
        } else if (DWORD status = sad == 1 && target != 1 ? TerminalStatusForCard(apdu, reply) : 0; status != 0) {
            if (status == kStatusInvalidDeviceState && m_pContext->m_nPcScCardState >= 5) {
                // Not activated, though powered up here: another card than the one powered (it was
                // swapped between two looks). It is reported gone, and the card-status worker's next
                // pass reports the new one inserted.
                Log("RQMGR: Karte nicht aktiviert -> Karte gewechselt");
                CPcScCardStatusMgr::SetCtStatus(m_pContext, TRUE);
                SetEvent(m_pContext->m_hCardStatusChanged);
                // Reported as "no media", the status makes ControlCode lower the card state to 1;
                // the original one would have left it at 3, a card still in place.
                status = kStatusNoMedia;
            }
            SetStatus(answer, status);
            answer.AppendBytes(kIoHeader, sizeof kIoHeader);
            Log("RQMGR: Antwort des Lesers statt der Karte Rsp:<" + HexLine(reply) + "> -> IOCRTL Status:<0x" +
                HexWord(status) + ">");
        } else {
            // An error from the card itself is still a successful exchange: a reply of 6A 82 goes
            // out with status 0, and the caller finds it behind the header as the last two of 14
            // bytes.
            answer.AppendBytes(kIoHeader, sizeof kIoHeader);
            answer.Append(reply);
            m_vendor.NoticeMissingSecoder(apdu, sad, reply);
        }
    }
    ctApi->Unlock();
}
