/*
 * Answers the commands meant for the terminal itself and tracks the card in the slot.
 * HandleCtRequest picks a handler by command: TRUE means the record holds its final answer, FALSE
 * leaves the request to the caller. The PIN commands send a start key through the key pipe, pass
 * the request to the reader with TransmitRequest, then send a stop key. Freeze stores which card
 * change is wanted and WaitFreeze waits for it, woken by CardStatusChanged through a shared state
 * and event. File commands go to the file system object, and interface parameters are only
 * checked.
 */
#include "rdrlink32/reader/ct_api_bcs.h"

#include <string>

#include "common/cardaccess/reader_port_mgr.h"
#include "common/data/tlv_item.h"
#include "common/data/tlv_list.h"
#include "common/system/registry_values.h"
#include "platform/base/clock.h"
#include "platform/client/objects/synch.h"
#include "rdrlink32/terminal/rdr_log.h"

namespace {

// Given for a data object with a bad value or length, for a wait without a freeze mode, and for a
// reset whose P1 is not 1.
constexpr DWORD kWrongData = 0x6A80;
constexpr DWORD kWrongP1P2 = 0x6A00;
// Given for an unknown tag in the interface parameters, and for a freeze request that does not
// carry exactly its one object.
constexpr DWORD kNoObject = 0x6A85;
// The answer of a freeze wait that ended without the card change.
constexpr DWORD kNoCardChange = 0x6200;
constexpr DWORD kWrongLength = 0x6700;

std::string Num(long value) { return std::to_string(value); }

// A missing object gives an empty block, so the result can be used without a null check.
CMemBlock ValueOf(const CCtTLV* object) {
    return object != nullptr ? CMemBlock(object->GetValue(), object->GetLength()) : CMemBlock();
}

// A data object that is there and not empty.
const CCtTLV* Present(const CCtRequestObj& request, BYTE tag) {
    const CCtTLV* object = request.FindDataObject(tag);
    // Treating an empty object as absent lets callers take its first byte without looking at the
    // length.
    return object != nullptr && object->GetLength() > 0 ? object : nullptr;
}

std::vector<BYTE> BytesOf(const CTlvList& list) {
    return std::vector<BYTE>(list.GetData(), list.GetData() + list.GetSize());
}

// A request without a response gives an empty vector. Callers have to check the size before they
// look at the status bytes at its end.
std::vector<BYTE> AnswerOf(const CCtRequestObj& request) {
    const BYTE* response = request.GetResponse();
    return response != nullptr ? std::vector<BYTE>(response, response + request.GetResponseLength())
                               : std::vector<BYTE>();
}

}  // namespace

CCtApiBcs::CCtApiBcs(ReaderId readerId) : CCtApiBase(readerId) {
    // Auto-reset and not signalled at first: one finished wait consumes a card change, and the
    // next wait needs a new one.
    cardStatusEvent_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    fileSystem_.SetChannel(GetChannel());
    fileSystem_.SetOwnerReader(this);
}

CCtApiBcs::~CCtApiBcs() {
    if (cardStatusEvent_ != nullptr) CloseHandle(cardStatusEvent_);
}

void CCtApiBcs::SetDebugOutput(CDebugOutput* channel) {
    CCtApiBase::SetDebugOutput(channel);
    // The file system keeps a channel of its own, so it has to be told as well, or it would go on
    // with the former one.
    fileSystem_.SetChannel(channel);
}

// Stores the two handles without duplicating them, and the destructor does not close them. They
// stay the caller's and must remain open until they are replaced or cleared. A null cardEvent
// turns the signalling off.
BOOL CCtApiBcs::SetupCardTracking(HANDLE cardEvent, HANDLE secondEvent) {
    Log("CCtApiBcs::SetupCardTracking (Handle: " + Num(static_cast<long>(HandleToULong(cardEvent))) + ", " +
        Num(static_cast<long>(HandleToULong(secondEvent))) + ")");
    cardEvent_ = cardEvent;
    secondEvent_ = secondEvent;
    return TRUE;
}

void CCtApiBcs::CardStatusChanged(int inserted) {
    Log("CCtApiBcs::CardStatusChanged: " + Num(inserted));
    if (cardEvent_ != nullptr) {
        // The second event follows the card, set while one is in and reset while none is. It is
        // updated before cardEvent_ is signalled, so a thread woken by cardEvent_ already reads
        // the new state from it. Without a cardEvent_ it is not touched at all.
        if (secondEvent_ != nullptr) {
            if (inserted)
                SetEvent(secondEvent_);
            else
                ResetEvent(secondEvent_);
        }
        Log("CardEvent vorhanden: " + Num(static_cast<long>(HandleToULong(cardEvent_))));
        SetEvent(cardEvent_);
    } else {
        Log("CardEvent NICHT vorhanden.");
    }
    // 0 stands for a card in the slot, 1 for none. The state is written before the event is set,
    // because WaitForCardChange reads it again as soon as the event wakes it.
    cardState_ = inserted ? 0 : 1;
    SetEvent(cardStatusEvent_);
}

// Runs the handler for the command and returns TRUE when the request has its answer, even if that
// answer is an error status.
BOOL CCtApiBcs::HandleCtRequest(CCtRequestObj& request) {
    BOOL handled = FALSE;
    switch (request.ClassifyCommand()) {
        case eCmdPerformVerification:
            handled = PerformVerification(request);
            break;
        case eCmdModifyVerification:
            handled = ModifyVerification(request);
            break;
        case eCmdSetInterfaceParameter:
            handled = SetInterfaceParam(request);
            break;
        case eCmdFreeze:
            handled = Freeze(request);
            break;
        case eCmdReset1:
            handled = Reset1(request);
            break;
        case eCmdSelectFile:
            handled = SelectFile(request);
            break;
        case eCmdReadBinary:
            handled = ReadBinary(request);
            break;
        case eCmdWriteBinary:
            handled = WriteBinary(request);
            break;
        case eCmdVerify:
            handled = VerifyOnCt(request);
            break;
        case eCmdWaitFreeze:
            handled = WaitFreeze(request);
            break;
        // These two commands only report the start and stop of a PIN entry through the key pipe.
        // They stay unhandled, so the request still goes the way of an unknown command.
        case eCmdUnknownB:
            SendKeyToPipe(eKeyPinEntryStart);
            break;
        case eCmdUnknownC:
            SendKeyToPipe(eKeyPinEntryStop);
            break;
        default:
            break;
    }
    if (handled) return TRUE;
    // Puts the response length back before the caller goes on with the request, which no handler
    // here has answered.
    request.RestoreResponseLength();
    return FALSE;
}

// Model classes 2 and 6 take the class 3 path, all others class 2. While the running flag is set,
// SendKeyToPipe holds back the PIN entry keys if the request asked for no dialog, so the flag has
// to cover the whole exchange.
BOOL CCtApiBcs::PerformVerification(CCtRequestObj& request) {
    verificationRunning_ = 1;
    const int modelClass = GetModelClass();
    BOOL result = (modelClass == 2 || modelClass == 6) ? PerformVerficationClass3(request, false)
                                                       : PerformVerficationClass2(request);
    verificationRunning_ = 0;
    return result;
}

BOOL CCtApiBcs::ModifyVerification(CCtRequestObj& request) {
    verificationRunning_ = 1;
    const int modelClass = GetModelClass();
    // Class 3 shares one routine with the verification and tells the two apart by the last
    // argument. Class 2 does the same inside RunClass2.
    BOOL result = (modelClass == 2 || modelClass == 6) ? PerformVerficationClass3(request, true)
                                                       : ModifyVerficationClass2(request);
    verificationRunning_ = 0;
    return result;
}

// Takes the PIN timeout from tag 0x80 and the dialog switch from tag 0xF0. Needs ParseDataObjects
// to have run on the request. Without tag 0x80 the former pinTimeout_ stays as it is.
void CCtApiBcs::ReadTimeoutAndShow(CCtRequestObj& request, bool logShow) {
    if (const CCtTLV* timeout = Present(request, 0x80)) {
        FixRequest(request);
        pinTimeout_ = timeout->FirstByte(0);
        Log("Tag 0x80 entdeckt: " + Num(static_cast<long>(pinTimeout_)) + " Sekunden");
    } else {
        Log("Tag 0x80 nicht vorhanden");
    }
    // The dialog is shown unless the request says otherwise. Starting from 1 each time keeps a 0
    // of an earlier request from lasting: F0 01 00 switches the dialog off for this request only.
    DWORD show = 1;
    if (const CCtTLV* showTag = Present(request, 0xF0)) {
        show = showTag->FirstByte(1);
        Log("Tag 0xF0 entdeckt: " + Num(static_cast<long>(show)));
    } else {
        Log("Tag 0xF0 nicht vorhanden");
    }
    if (logShow) Log("Show Dialog: " + Num(static_cast<long>(show)));
    showDialog_ = show;
}

// Body of both class 2 commands: reads the data objects, opens the dialog through the key pipe,
// lets the reader do the PIN entry and closes the dialog with the reader's answer. With `modify`
// it also handles tag 0x51 and uses the keys for a PIN change.
BOOL CCtApiBcs::RunClass2(CCtRequestObj& request, bool modify) {
    const char* name = modify ? "ModifyVerficationClass2" : "PerformVerficationClass2";
    Log(std::string(name) + "- Start");
    request.ParseDataObjects();
    ReadTimeoutAndShow(request, !modify);
    if (const CCtTLV* prompt = Present(request, 0x50)) {
        // The prompt is cut to 127 bytes for the log only. The dialog gets the whole object
        // further down.
        const DWORD shown = prompt->GetLength() < 127 ? prompt->GetLength() : 127;
        Log("Tag 0x50 entdeckt: <" + std::string(reinterpret_cast<const char*>(prompt->GetValue()), shown) +
            ">");
    } else {
        Log("Tag 0x50 nicht vorhanden");
    }
    // Tag 0x52 is the command the reader completes with the PIN: its control byte may be logged,
    // its data never.
    if (const CCtTLV* control = Present(request, 0x52)) {
        Log("Tag 0x52 entdeckt - CTRL Byte: <" + Hex8(control->FirstByte(0)).substr(6) + ">");
        // The upper half of the control byte is logged as the fixed PIN length: 0x89 gives 8.
        if (modify)
            Log("Tag 0x52 entdeckt - L\xE4nge  Daten: <" + Num(static_cast<long>(control->GetLength())) +
                " ** > - Fixe PIN L\xE4nge: <" + Num(control->FirstByte(0) >> 4) + ">");
    } else {
        Log("Tag 0x52 nicht vorhanden");
    }
    if (modify) {
        if (const CCtTLV* second = Present(request, 0x51))
            Log("Tag 0x51 entdeckt - L\xE4nge  Daten: <" + Num(static_cast<long>(second->GetLength())) + ">");
        else
            Log("Tag 0x51 nicht vorhanden");
    }
    if (showDialog_ != 0) {
        CTlvList list;
        list.AddItem(CTlvItem(0xF2, GetReaderIdentity()), TRUE);
        // Objects missing from the request are left out of the list, so its length varies. The
        // reader identity goes first under 0xF2, and again under 0x40 at the end, followed by the
        // reader id under 0x41.
        std::vector<BYTE> tags = {0x50, 0x80, 0x52};
        if (modify) tags.push_back(0x51);
        for (BYTE tag : tags) {
            if (const CCtTLV* object = Present(request, tag)) list.AddItem(CTlvItem(tag, ValueOf(object)));
        }
        list.AddItem(CTlvItem(0x40, GetReaderIdentity()), TRUE);
        list.AddItem(CTlvItem(0x41, static_cast<int>(GetReaderId())));
        std::vector<BYTE> bytes = BytesOf(list);
        // Only the size is logged, because the list contains the command of tag 0x52.
        if (modify)
            Log("Sending Key <eKeyAppPv2Start> with <" + std::to_string(bytes.size()) + " Bytes>");
        else
            Log("Sending Key <eKeyAppPv2Start(1)> with " + std::to_string(bytes.size()) + " bytes <**>");
        SendKeyToPipe(modify ? eKeyAppMv2Start : eKeyAppPv2Start, bytes);
    }
    // The start key has to be out before this call, which returns only when the reader's result is
    // in the record. The stop key needs the answer, so it can only follow.
    TransmitRequest(request);
    std::vector<BYTE> answer = AnswerOf(request);
    if (showDialog_ != 0) SendKeyToPipe(modify ? eKeyAppMv2Stop : eKeyAppPv2Stop, answer);
    // An answer ending in 6A 03 that comes from source address 1 triggers the firmware notice,
    // whether or not a dialog was shown. The size check comes first, since an empty or one-byte
    // answer has no second last byte.
    if (answer.size() >= 2 && answer[answer.size() - 2] == 0x6A && answer.back() == 0x03 &&
        request.GetSad() == 1)
        SendKeyToPipe(eKeyFirmwareNotice);
    Log(std::string(name) + " - End");
    return TRUE;
}

BOOL CCtApiBcs::PerformVerficationClass2(CCtRequestObj& request) { return RunClass2(request, false); }

BOOL CCtApiBcs::ModifyVerficationClass2(CCtRequestObj& request) { return RunClass2(request, true); }

// Body of both class 3 commands. It works like RunClass2 but gives the dialog only the reader
// identity and the timeout, and its stop key carries no answer.
BOOL CCtApiBcs::PerformVerficationClass3(CCtRequestObj& request, bool modify) {
    Log("PerformVerficationClass3 - Start");
    const BOOL biometric = CReaderPortMgr::HasBiometricSensor(GetReaderId());
    const DWORD useBiometric = registry_values::GetDword(registry_values::Root::Machine,
                                                         CReaderPortMgr::kProductKey, "UseBiometricPv", 1);
    Log("Is Reader Biometric:" + Num(biometric));
    Log("UseBiometic Perform Verification:" + Num(static_cast<long>(useBiometric)));
    // Only a request with P2 = 0 is changed; a P2 the caller chose is kept. The default of 1 given
    // to the registry read means the biometric path is off only when the value is set to 0. The
    // change has to come before TransmitRequest to reach the reader.
    if (biometric && useBiometric != 0 && request.GetP2() == 0) {
        request.SetP2(1);
        Log("PV Transformed for Biometric module");
    }
    request.ParseDataObjects();
    ReadTimeoutAndShow(request, false);
    if (showDialog_ != 0) {
        CTlvList list;
        list.AddItem(CTlvItem(0xF2, GetReaderIdentity()), TRUE);
        if (const CCtTLV* timeout = Present(request, 0x80)) list.AddItem(CTlvItem(0x80, ValueOf(timeout)));
        std::vector<BYTE> bytes = BytesOf(list);
        Log("Sending Key <eKeyAppPv3Start> with <" +
            HexBytes(bytes.data(), static_cast<DWORD>(bytes.size())) + ">");
        SendKeyToPipe(modify ? eKeyAppMv3Start : eKeyAppPv3Start, bytes);
    }
    TransmitRequest(request);
    if (showDialog_ != 0) SendKeyToPipe(eKeyAppPv3Stop);
    return TRUE;
}

// Checks the parameters and sets the status; nothing is stored or sent to the reader. Tags 0x10 to
// 0x13 need P1 = 0 and a value in range, while 0x21 to 0x25 pass with either P1 and without a look
// at their value.
BOOL CCtApiBcs::SetInterfaceParam(CCtRequestObj& request) {
    request.SetStatusOk();
    if (request.GetP1() > 1) {
        request.SetStatus(kWrongP1P2);
        return TRUE;
    }
    request.ParseDataObjects();
    const bool p1Zero = request.GetP1() == 0;
    // The loop ends at the first object that sets an error, so that status is the answer. With P1
    // = 0, tag 0x11 with value 8 gives 6A80, and tag 0x26 gives 6A85.
    for (const CCtTLV* object = request.FirstDataObject(); object != nullptr && request.IsStatusOk();
         object = request.NextDataObject()) {
        const BYTE tag = object->GetTag();
        const BYTE value = object->FirstByte(0);
        switch (tag) {
            case 0x10:
                if (value != 0 || !p1Zero) request.SetStatus(kWrongData);
                break;
            case 0x11:
                if (value > 7 || !p1Zero) request.SetStatus(kWrongData);
                break;
            case 0x12:
                if (value > 0x11 || !p1Zero) request.SetStatus(kWrongData);
                break;
            case 0x13:
                if (value > 1 || !p1Zero) request.SetStatus(kWrongData);
                break;
            case 0x21:
            case 0x22:
            case 0x23:
            case 0x24:
            case 0x25:
                break;
            default:
                request.SetStatus(kNoObject);
                break;
        }
    }
    return TRUE;
}

// Chooses the card change that a later WaitFreeze waits for: 1 for a card put in, 3 for a card
// taken out. The request must carry exactly one object, tag 0x30 with a single byte.
BOOL CCtApiBcs::Freeze(CCtRequestObj& request) {
    request.SetStatusOk();
    if (request.GetP1() != 0 || request.GetP2() != 0) {
        request.SetStatus(kWrongP1P2);
        return TRUE;
    }
    request.ParseDataObjects();
    const CCtTLV* mode = request.DataObjectCount() == 1 ? request.FindDataObject(0x30) : nullptr;
    if (mode == nullptr) {
        request.SetStatus(kNoObject);
    } else if (mode->GetLength() != 1) {
        request.SetStatus(kWrongData);
    } else if (mode->FirstByte(0) == 1 || mode->FirstByte(0) == 3) {
        freezeMode_ = mode->FirstByte(0);
    } else {
        // A wrong value also drops the mode set earlier, so WaitFreeze refuses until a new freeze
        // succeeds. The other errors leave the former mode in force.
        freezeMode_ = 0;
        request.SetStatus(kWrongData);
    }
    return TRUE;
}

BOOL CCtApiBcs::WaitFreeze(CCtRequestObj& request) {
    // Without a mode there is no state to wait for, and the loop below could end only by time or
    // by the close event. The mode survives a wait, so one freeze can serve several waits.
    if (freezeMode_ == 0) {
        request.SetStatus(kWrongData);
        return TRUE;
    }
    WaitForCardChange(request);
    return TRUE;
}

void CCtApiBcs::WaitForCardChange(CCtRequestObj& request) {
    // P1 counts minutes and P2 seconds: P1 = 1 and P2 = 30 give 90 seconds. The largest value, 255
    // and 255, is 15555 seconds, which in milliseconds still fits a DWORD.
    const DWORD seconds = request.GetP1() * 60u + request.GetP2();
    const std::uint64_t start = platform::GetClock().SteadyMs();
    // Drops the signal of an earlier card change. Nothing is lost by it, since the loop reads the
    // state itself before it waits, and a change after this line leaves the event set.
    ResetEvent(cardStatusEvent_);
    Log("Warte f\xFC"
        "r FreezeEvent <" +
        Num(static_cast<long>(seconds)) + ") Sekunden");
    const HANDLE events[2] = {cardStatusEvent_, GetCloseEvent()};
    for (;;) {
        // Looked at before the first wait, so a card already in the wanted position answers at
        // once.
        const DWORD state = cardState_.load();
        if ((freezeMode_ == 1 && state == 0) || (freezeMode_ == 3 && state == 1)) {
            request.SetStatusOk();
            return;
        }
        // Measured from the start, so changes to the unwanted state cannot keep the loop going for
        // ever. A wait that times out does not leave the loop directly: the state is read once
        // more before the time check ends it.
        if (platform::GetClock().SteadyMs() - start > seconds * 1000ull) break;
        // Index 1 is the close event, so closing the reader ends the wait early, with the same
        // 6200 as a timeout. The order in `events` has to match this test.
        if (WaitForMultipleObjects(2, events, FALSE, seconds * 1000) == WAIT_OBJECT_0 + 1) break;
    }
    request.SetStatus(kNoCardChange);
}

BOOL CCtApiBcs::Reset1(CCtRequestObj& request) {
    // P1 = 1 is left unhandled, so HandleCtRequest returns FALSE and the caller goes on with the
    // request. Any other P1 is refused here.
    if (request.GetP1() == 1) return FALSE;
    request.SetStatus(kWrongData);
    return TRUE;
}

BOOL CCtApiBcs::SelectFile(CCtRequestObj& request) {
    // Four header bytes, the length byte and two bytes of file id make seven. A shorter command
    // has no bytes 5 and 6 to read.
    if (request.GetCommandLength() < 7) {
        request.SetStatus(kWrongLength);
        return TRUE;
    }
    // The id comes high byte first: 3F 00 selects file 0x3F00.
    fileSystem_.SelectById(static_cast<WORD>(request.CommandByte(5) * 256 + request.CommandByte(6)), request);
    return TRUE;
}

BOOL CCtApiBcs::ReadBinary(CCtRequestObj& request) {
    // Reads the file that SelectFile chose before; the request itself names none here.
    fileSystem_.ReadSelected(request);
    return TRUE;
}

// Sends a key with its extra bytes through the pipe. The start and stop keys of a PIN entry are
// dropped while a verification runs without a dialog. All other keys go out regardless, and
// outside a verification the dialog switch of the last request does not matter.
void CCtApiBcs::SendKeyToPipe(DWORD word, const std::vector<BYTE>& extra) {
    if (verificationRunning_ && showDialog_ == 0 && (word == eKeyPinEntryStart || word == eKeyPinEntryStop))
        return;
    KeyPipe().Send(word, extra, GetChannel());
}
