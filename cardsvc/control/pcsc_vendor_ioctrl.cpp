// The vendor dispatcher and its handlers: the frame (code, logs, status), the CT-API pass-through
// and the commands built on it, the feature list, the PIN features with their started operations,
// keys and display, the system information and the reader escape.
#include "cardsvc/control/pcsc_vendor_ioctrl.h"

#include <cstdio>
#include <vector>

#include "cardsvc/base/hex_line.h"
#include "cardsvc/prompt/pcsc_prompt_link.h"
#include "cardsvc/prompt/pcsc_reader_ui_mgr.h"
#include "cardsvc/reader/pcsc_ct_api_dll.h"
#include "cardsvc/reader/pcsc_reader_context.h"
#include "cardsvc/reader/pcsc_request_mgr.h"
#include "common/cardaccess/pin_mask.h"
#include "common/cardaccess/reader_port_mgr.h"
#include "common/data/exception_ext.h"
#include "common/system/edition_data_mgr.h"
#include "common/system/os_type_info.h"
#include "common/system/registry_values.h"
#include "platform/base/clock.h"

namespace {

using registry_values::Root;
using Rq = CPcScRequestMgr;

// The suite's error for a coding or request the reader cannot take.
constexpr int kErrNotSupported = 1012;
// How long FINISH waits for a started PIN operation: 10000 looks 10 ms apart.
constexpr int kFinishLooks = 10000;
// With the count above this bounds a FINISH at 10000 x 10 ms, about 100 s; a changed step changes
// that bound too.
constexpr DWORD kFinishLookMs = 10;
// How long the end of a PIN entry waits for the key relay: it may be starting the prompt program
// (whose connect wait is 5 s) when the entry ends.
constexpr DWORD kKeysRelayedMs = 10000;
// The reader information block of a TRX-platform reader and its feature bits (fourth word).
constexpr DWORD kReaderInfoSize = 756;
// Tested in the dword at byte 12 of the information block, and only when the block has exactly the
// size above. It adds feature 0x20 to the list.
constexpr DWORD kInfoDisplayFeature = 0x4000;
// The display firmware-module codes of the display readers (in the type field of their reader ID
// text), searched for from the text's second character on: their readers get the display features
// 15 to 17.
constexpr const char* kDisplayModuleCodes[] = {"ECVDS", "TRXDS", "TFXDS"};

// Zero padded to eight digits, so 0x1F prints as 0000001F; HexWord prints the same value as 1F.
std::string Hex8(DWORD value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(value));
    return text;
}

std::string HexWord(DWORD value) {
    char text[16];
    std::snprintf(text, sizeof text, "%X", static_cast<unsigned>(value));
    return text;
}

// Reads low byte first by starting at the highest byte: B4 36 31 00 gives 0x003136B4. There is no
// length check here, so the caller must know that four bytes exist from the given offset.
DWORD ReadDword(const CMemBlock& block, DWORD at) {
    DWORD value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | block[at + static_cast<DWORD>(i)];
    return value;
}

bool IsSecoderCommand(const CMemBlock& command) {
    return command.GetLength() >= 2 && command[0] == 0x20 && command[1] >= 0x70 && command[1] <= 0x74;
}

// The bytes of a vendor input that a log may show: PIN structures and commands that carry PIN
// data are masked where their PIN bytes lie.
std::string MaskedInput(DWORD code, const CMemBlock& input) {
    // Splits the input at the offset where the card or terminal command starts: the address and
    // length bytes before it are shown as they are, the command goes through the masking. An input
    // that ends at or before the offset holds no command and is shown whole.
    auto from = [&input](DWORD at) {
        if (input.GetLength() <= at) return HexLine(input);
        return HexLine(input.GetData(), at) + MaskedCommandHex(input.GetData(at), input.GetLength() - at);
    };
    switch (code) {
        case CPcScVendorIoCtrl::kExecCtapi: return from(2);
        case CPcScVendorIoCtrl::kMctUniversal: return from(4);
        case CPcScVendorIoCtrl::kMctReaderDirect:
        case CPcScVendorIoCtrl::kCompatIo: return from(0);
        case CPcScVendorIoCtrl::kVerifyPinDirect:
        case CPcScVendorIoCtrl::kVerifyPinStart: return MaskedPinStructure(input, pin_structure::kVerifyHeader);
        case CPcScVendorIoCtrl::kModifyPinDirect:
        case CPcScVendorIoCtrl::kModifyPinStart: return MaskedPinStructure(input, pin_structure::kModifyHeader);
        default: return HexLine(input);
    }
}

// The vendor output as a log may show it: after a pass-through command whose answer is secret the
// answer's data is masked (the result byte, addresses, length and status word stay readable).
std::string MaskedOutput(DWORD code, const CMemBlock& input, const CMemBlock& output) {
    // The offsets follow the layouts the handlers use. The CT-API pass-through takes two address
    // bytes and answers with result and two addresses, hence 2 and 3; the universal command has a
    // four-byte header both ways; the direct commands have none, so both stay 0.
    DWORD commandAt = 0, answerAt = 0;
    switch (code) {
        case CPcScVendorIoCtrl::kExecCtapi: commandAt = 2, answerAt = 3; break;
        case CPcScVendorIoCtrl::kMctUniversal: commandAt = 4, answerAt = 4; break;
        case CPcScVendorIoCtrl::kMctReaderDirect:
        case CPcScVendorIoCtrl::kCompatIo: break;
        default: return HexLine(output);
    }
    // A refused request leaves the output empty, so there may be no answer to mask. The test also
    // keeps the length subtractions below from wrapping.
    if (input.GetLength() <= commandAt || output.GetLength() <= answerAt) return HexLine(output);
    return HexLine(output.GetData(), answerAt) +
           MaskedAnswerHex(input.GetData(commandAt), input.GetLength() - commandAt, output.GetData(answerAt),
                           output.GetLength() - answerAt);
}

DWORD ProductDword(const char* name, DWORD fallback) {
    return registry_values::GetDword(Root::Machine, CReaderPortMgr::kProductKey, name, fallback);
}

}  // namespace

// The context is used by the handlers and by the PIN workers, so it has to outlive this object.
CPcScVendorIoCtrl::CPcScVendorIoCtrl(CPcScReaderContext* context) : m_pContext(context) {}

// A std::thread destroyed while still joinable ends the process through std::terminate, and the
// workers use this object's members, so both are joined first.
CPcScVendorIoCtrl::~CPcScVendorIoCtrl() { JoinPinWorkers(); }

// Blocks until a running PIN entry has ended. It does not take m_pinLock, so no START or FINISH
// may run beside it: two threads must not join the same worker.
void CPcScVendorIoCtrl::JoinPinWorkers() {
    for (PinOperation* operation : {&m_verify, &m_modify})
        if (operation->worker.joinable()) operation->worker.join();
}

void CPcScVendorIoCtrl::Log(const std::string& text) const { m_pContext->Log(text); }

// TRUE means the lock is held and the caller has to unlock on each way out, exceptions included.
// On FALSE nothing is held, and the caller must not unlock.
BOOL CPcScVendorIoCtrl::LockForExchange() {
    CPcScCtApiDll* ctApi = m_pContext->m_pCtApi;
    if (!ctApi->Lock()) {
        Log("# Kann CTAPI nicht sperren");
        return FALSE;
    }
    // Asked under the CT lock, which the client's own exchanges take too: nothing of the smart-card
    // subsystem's reaches the reader once the client's binding is made.
    if (m_pContext->CtApiClientHolds()) {
        ctApi->Unlock();
        Log("# CTAPI Init aktiv -> Leser belegt");
        return FALSE;
    }
    return TRUE;
}

// The answer always starts with a four-byte status, followed by whatever output the handler left.
// Exceptions from a handler end here: they become STATUS_INVALID_DEVICE_REQUEST with no output. A
// handler may therefore throw, provided it has released the CT lock first.
void CPcScVendorIoCtrl::DeviceRequestVendorIoCtrl(const CMemBlock& request, CMemBlock& answer) {
    answer.SetLength(0);
    if (request.GetLength() < 4) {
        Log("RQMGR: DeviceRequestVendorIoCtrl Buffer too small");
        answer.AppendDword(Rq::kStatusInvalidParameter);
        return;
    }
    const DWORD code = ReadDword(request, 0);
    // Bits 2 to 13 of a Windows control code are its function number: 0x313520 gives 0xD48, which
    // is 3400. The number is only logged; the dispatch uses the full code.
    const DWORD function = (code >> 2) & 0xFFF;
    CMemBlock in(request.GetLength());
    if (request.GetLength() > 4) in.AppendBytes(request.GetData(4), request.GetLength() - 4);
    Log("RQMGR: DeviceRequestVendorIoCtrl Raw <0x" + HexWord(code) + "> <" + std::to_string(code) + ">");
    Log("RQMGR: DeviceRequestVendorIoCtrl     <0x" + HexWord(function) + "> <" + std::to_string(function) + ">");
    if (m_pContext->Logging()) Log("RQMGR: Data In:  <" + MaskedInput(code, in) + ">");
    CMemBlock output(Rq::kBlockSize);
    // This start value is what the client gets when Dispatch throws, because the assignment below
    // then never happens.
    DWORD status = Rq::kStatusInvalidDeviceRequest;
    try {
        status = Dispatch(code, in, output);
    } catch (const CExceptionExt& e) {
        Log("Internal Error (" + std::to_string(e.GetCode()) + ") -> STATUS_INVALID_DEVICE_REQUEST");
        output.SetLength(0);
    } catch (...) {
        Log("Internal Error (...) -> STATUS_INVALID_DEVICE_REQUEST");
        output.SetLength(0);
    }
    answer.AppendDword(status);
    answer.Append(output);
    if (m_pContext->Logging()) Log("RQMGR: Data Out: <" + MaskedOutput(code, in, output) + ">");
    Log("RQMGR: Status:   0x" + Hex8(status));
}

// Read anew for each request, so a changed registry value applies from the next request on. 0 or
// no value handles requests here, 2 sends each of them to the reader, and any other value sends
// just the two direct PIN features there.
DWORD CPcScVendorIoCtrl::ForwardingValue() {
    if (m_pContext->m_nModelClass != 6) return 0;
    DWORD value = 0;
    if (registry_values::ReadDword(Root::Machine, CReaderPortMgr::kProductKey, "PCSC20P10VintaAForwarding", value))
        Log("RQMGR: Reading from Registry:  PCSC20P10VintaAForwarding=" + std::to_string(value));
    return value;
}

DWORD CPcScVendorIoCtrl::Dispatch(DWORD code, const CMemBlock& input, CMemBlock& output) {
    const DWORD forwarding = ForwardingValue();
    // Tested before the switch, so with value 2 even the echo, the feature list and the CT-API
    // pass-through go to the reader instead of their handlers.
    if (forwarding == 2) {
        Log("RQMGR: Passing all request to reader...");
        return ReaderEscape(code, input, output);
    }
    switch (code) {
        case kEcho: return Echo(input, output);
        case kExecCtapi: return ExecCtapi(input, output);
        case kSetPvMvDlg: return SetPvMvDlg(input);
        case kSysInfo: return SysInfo(input, output);
        case kCompatIo: return ReaderDirect(input, output, true);
        case kGetFeatureRequest: return GetFeatureRequest(output);
        case kVerifyPinStart: return PinStart(true, input);
        case kVerifyPinFinish: return PinFinish(true, input, output);
        case kModifyPinStart: return PinStart(false, input);
        case kModifyPinFinish: return PinFinish(false, input, output);
        case kGetKeyPressed: return GetKeyPressed(output);
        case kVerifyPinDirect:
        case kModifyPinDirect:
            // Only the DIRECT features are forwarded at this setting. The START and FINISH
            // features are still handled here, because their operation state lives in this object.
            if (forwarding != 0) {
                Log("RQMGR: Passing request to reader...");
                return ReaderEscape(code, input, output);
            }
            return PinDirect(code == kVerifyPinDirect, input, output);
        case kMctReaderDirect: return ReaderDirect(input, output, false);
        case kMctUniversal: return MctUniversal(input, output);
        case kIfdPinProperties: return IfdPinProperties(output);
        case kWriteDisplay: return WriteDisplay(input);
        case kGetKey: return GetKey(input, output);
        case kIfdDisplayProperties: return IfdDisplayProperties(output);
        // Codes without a case, kFeature20 and kReaderOptions among them, are offered to the
        // reader; the escape refuses them unless the model class is 6.
        default:
            Log("RQMGR: Ung\xFCltiger/Unbekannter IOCTRL");
            return ReaderEscape(code, input, output);
    }
}

DWORD CPcScVendorIoCtrl::ReaderEscape(DWORD code, const CMemBlock& input, CMemBlock& output) {
    output.SetLength(0);
    // Checked before the lock is taken, so a reader of another model class is refused without an
    // exchange or a wait.
    if (m_pContext->m_nModelClass != 6) {
        Log("# INV DEVICE Request (CTL: " + HexWord(code) + ")");
        return Rq::kStatusInvalidDeviceRequest;
    }
    CPcScCtApiDll* ctApi = m_pContext->m_pCtApi;
    if (!LockForExchange()) return Rq::kStatusIoTimeout;
    DWORD status = Rq::kStatusInvalidDeviceRequest;
    try {
        CMemBlock command(input.GetLength() + 16);
        command.AppendHex("FF 80 04 00 04");
        command.AppendDword(code);
        command.AppendDword(Rq::kBlockSize);
        command.Append(input);
        CMemBlock answer(CPcScCtApiDll::kAnswerSize);
        BYTE dad = 1, sad = 2;
        ctApi->Data(dad, sad, command, answer);
        // The reader's answer starts with its own four-byte status and the rest is output. With
        // fewer than four bytes there is no status to read, and STATUS_INVALID_DEVICE_REQUEST
        // stands.
        if (answer.GetLength() > 3) {
            status = ReadDword(answer, 0);
            if (answer.GetLength() > 4) output.Append(answer.Mid(4));
        }
    } catch (const CExceptionExt& e) {
        // The lock is released before anything leaves this function. A coding the reader cannot
        // take becomes STATUS_NOT_SUPPORTED, other suite errors go on to the caller, and
        // exceptions of another type become a device error.
        ctApi->Unlock();
        if (e.GetCode() == kErrNotSupported) return Rq::kStatusNotSupported;
        throw;
    } catch (...) {
        ctApi->Unlock();
        Log("RQMGR: ## Fehler: ... ##");
        return Rq::kStatusIoDeviceError;
    }
    ctApi->Unlock();
    return status;
}

// Works on a finished exchange and needs no CT lock. The answer length is tested before its bytes
// are read. For example, command 20 70 .. answered with 6D 00 from source 1 is reported, while the
// same answer from another source is not.
void CPcScVendorIoCtrl::NoticeMissingSecoder(const CMemBlock& command, BYTE source, const CMemBlock& answer) {
    if (source != 1 || answer.GetLength() != 2 || (answer[0] != 0x6D && answer[0] != 0x67) || answer[1] != 0 ||
        !IsSecoderCommand(command))
        return;
    Log("RQMGR: Secoder Befehl, aber kein Secoder Modul geladen?");
    // The notice is four bytes: model class, reader id and the two status bytes. The word
    // therefore leaves the prompt manager as 0xF0200004.
    CMemBlock notice(8);
    notice.AppendByte(static_cast<BYTE>(m_pContext->m_nModelClass.load()));
    notice.AppendByte(static_cast<BYTE>(m_pContext->m_nReaderId));
    notice.Append(answer);
    // The prompt manager adds the byte count to the word.
    m_pContext->PromptLink().SendKeyEvent(CPcScReaderUiMgr::kSecoderWord, notice);
}

// Status 0 means that the exchange was carried out, not that it succeeded: the CT-API's own result
// is the first output byte. ReaderDirect, MctUniversal and both PIN roads come through here, so
// the address check, the lock and the secoder notice apply to them as well.
DWORD CPcScVendorIoCtrl::ExecCtapi(const CMemBlock& input, CMemBlock& output) {
    output.SetLength(0);
    Log("RQMGR: Exec CTAPI Request");
    // Two address bytes alone are not enough; at least one command byte must follow.
    if (input.GetLength() <= 2) {
        Log("RQMGR: Fehler Kommando zu kurz (" + std::to_string(input.GetLength()) + ")");
        return Rq::kStatusInvalidDeviceRequest;
    }
    BYTE dad = input[0], sad = input[1];
    const CMemBlock command = input.Mid(2);
    if (m_pContext->Logging())
        Log("RQMGR: Sende nun CTAPI Kommando (" + std::to_string(dad) + "," + std::to_string(sad) + "," +
            MaskedCommandHex(command.GetData(), command.GetLength()) + ")");
    if (dad == Rq::kDadCardEvents || dad == Rq::kDadSBlock) {
        // Card-event handles and the link's S-block address are the service's own business.
        Log("RQMGR: ## Ziel " + std::to_string(dad) + " nicht erlaubt ##");
        return Rq::kStatusInvalidParameter;
    }
    CPcScCtApiDll* ctApi = m_pContext->m_pCtApi;
    if (!LockForExchange()) return Rq::kStatusIoTimeout;
    CMemBlock answer(CPcScCtApiDll::kAnswerSize);
    signed char result = 0;
    try {
        ctApi->Data(dad, sad, command, answer);
        // Fetched while the lock is still held, because the next exchange of another thread would
        // replace the last result.
        result = ctApi->GetLastResult();
    } catch (...) {
        ctApi->Unlock();
        throw;
    }
    Log("RQMGR: CT returned");
    // Released before the notice, so that work with the prompt program does not hold up the
    // reader's next exchange.
    ctApi->Unlock();
    NoticeMissingSecoder(command, sad, answer);
    // The result is signed, so -1 goes out as FF. The addresses behind it are read after the
    // exchange and tell who answered; RememberEndKey and NoticeMissingSecoder depend on that.
    output.AppendByte(static_cast<BYTE>(result));
    output.AppendByte(dad);
    output.AppendByte(sad);
    output.Append(answer);
    if (m_pContext->Logging())
        Log("RQMGR: Ergebnis: (" + std::to_string(result) + "," + std::to_string(dad) + "," + std::to_string(sad) +
            "," + MaskedAnswerHex(command.GetData(), command.GetLength(), answer.GetData(), answer.GetLength()) + ")");
    return 0;
}

DWORD CPcScVendorIoCtrl::Echo(const CMemBlock& input, CMemBlock& output) {
    Log("RQMGR: Echo " + std::to_string(input.GetLength()) + " Bytes ");
    output.Append(input);
    return 0;
}

// Takes exactly one byte: 0 makes the dialog tag due again, another value marks it as sent. With
// any other length the setting stays as it was.
DWORD CPcScVendorIoCtrl::SetPvMvDlg(const CMemBlock& input) {
    DWORD status = Rq::kStatusInvalidParameter;
    if (input.GetLength() == 1) {
        m_bPinDialogSettingSent = input[0] != 0;
        status = 0;
    }
    Log("RQMGR: Set PV/MV Dlg " + HexLine(input) + " RET: 0x" + Hex8(status));
    return status;
}

// Serves two control codes that differ here just in the log text selected by compat. The bare
// command is wrapped for ExecCtapi, and the three bytes in front of the answer are taken off
// again.
DWORD CPcScVendorIoCtrl::ReaderDirect(const CMemBlock& input, CMemBlock& output, bool compat) {
    Log(compat ? "RQMGR: Duvoz I/O " : "RQMGR: CM_IOCTL_FEATURE_MCT_READERDIRECT I/0");
    if (m_pContext->Logging()) Log("RQMGR: IN:     " + MaskedCommandHex(input.GetData(), input.GetLength()));
    CMemBlock passed(input.GetLength() + 2);
    // Destination 1 and source 2, in the order ExecCtapi reads them.
    passed.AppendHex("01 02");
    passed.Append(input);
    CMemBlock result(Rq::kBlockSize);
    const DWORD status = ExecCtapi(passed, result);
    if (status != 0) {
        Log("RQMGR: ## Fehler, IOCTRL Failed    ");
        return status;
    }
    if (result.GetLength() > 3) output.Append(result.Mid(3));
    if (m_pContext->Logging())
        Log("RQMGR: OUT:    " +
            MaskedAnswerHex(input.GetData(), input.GetLength(), output.GetData(), output.GetLength()));
    return 0;
}

DWORD CPcScVendorIoCtrl::MctUniversal(const CMemBlock& input, CMemBlock& output) {
    Log("RQMGR: CM_IOCTL_FEATURE_MCT_UNIVERSAL I/0");
    CMemBlock passed(input.GetLength() + 2);
    passed.AppendByte(input[1]);
    passed.AppendByte(input[0]);
    if (input.GetLength() > 4) passed.Append(input.Mid(4));
    CMemBlock result(Rq::kBlockSize);
    const DWORD status = ExecCtapi(passed, result);
    if (status != 0) return status;
    const DWORD length = result.GetLength() > 3 ? result.GetLength() - 3 : 0;
    // This feature puts the source before the destination, ExecCtapi the other way round, so the
    // two are swapped on the way in and on the way out. An answer of 90 00 makes a five-byte
    // result, so the length written here is 2.
    output.AppendByte(result[2]);
    output.AppendByte(result[1]);
    output.AppendWord(static_cast<WORD>(length));
    if (length > 0) output.Append(result.Mid(3));
    return 0;
}

// The list has three possible origins, in this order: a raw registry text that replaces it
// completely, a registry mask over a fixed list, or a list derived from the reader's class, module
// code and information block.
DWORD CPcScVendorIoCtrl::GetFeatureRequest(CMemBlock& output) {
    Log("RQMGR: CM_IOCTL_GET_FEATURE_REQUEST I/0");
    std::string raw;
    if (registry_values::ReadText(Root::Machine, CReaderPortMgr::kProductKey, "PCSC20_P10_RAW", raw)) {
        output.Append(CMemBlock(raw.c_str()));
    } else {
        DWORD mask = 0xFFFFFFFF;
        const bool fixed =
            registry_values::ReadDword(Root::Machine, CReaderPortMgr::kProductKey, "PCSC20_P10", mask) != FALSE;
        std::vector<BYTE> features;
        if (fixed) {
            // With the mask set, the reader's abilities are not looked at. Features 15 to 17 are
            // missing from this list, so no mask value can announce them.
            features = {1, 2, 3, 4, 6, 7, 5, 8, 9, 10, 0x20};
        } else {
            // Class 2 gets the started PIN features with the key query (1 to 5), higher classes
            // the direct ones with the PIN properties (6, 7, 10). Other classes are left with the
            // terminal commands 8 and 9, which each derived list ends with.
            if (m_pContext->m_nReaderClass == 2) features = {1, 2, 3, 4, 5};
            if (m_pContext->m_nReaderClass > 2) {
                features.insert(features.end(), {6, 7, 10});
                const std::string& id = m_pContext->m_sReaderIdText;
                bool display = false;
                for (const char* code : kDisplayModuleCodes)
                    display = display || (id.size() > 1 && id.find(code, 1) != std::string::npos);
                if (display) features.insert(features.end(), {15, 16, 17});
            }
            // The exact size test comes first, so the feature word at byte 12 is known to lie
            // inside the block.
            const CMemBlock& info = m_pContext->m_readerInfo;
            if (info.GetLength() == kReaderInfoSize && (ReadDword(info, 12) & kInfoDisplayFeature) != 0)
                features.push_back(0x20);
            features.insert(features.end(), {8, 9});
        }
        for (BYTE feature : features) {
            // Feature n is bit n - 1, so a mask of 0x60 leaves just features 6 and 7. Without a
            // registry mask each bit is set and nothing is skipped.
            const DWORD bit = feature == 0x20 ? 31 : feature - 1u;
            if ((mask >> bit & 1) == 0) {
                Log("RQMGR: PC/SC 2.0 Part 10 Skipping feature <0x" + HexWord(feature) + ">");
                continue;
            }
            Log("RQMGR: PC/SC 2.0 Part 10 adding feature <0x" + HexWord(feature) + ">");
            // The codes lie on a line: feature 6 gives 0x3136C8, which is kVerifyPinDirect, and
            // feature 15 gives 0x3136EC, which is kWriteDisplay. The dispatcher's constants have
            // to stay on it, or clients are told codes that no case handles.
            const DWORD code = feature == 0x20 ? kFeature20 : 0x3136B0 + 4u * feature;
            // Tag, length 4, then the code with its high byte first, unlike the low-byte-first
            // code in a request. Feature 6 becomes 06 04 00 31 36 C8.
            const BYTE record[] = {feature, 4, static_cast<BYTE>(code >> 24), static_cast<BYTE>(code >> 16),
                                   static_cast<BYTE>(code >> 8), static_cast<BYTE>(code)};
            output.AppendBytes(record, sizeof record);
        }
    }
    if (m_pContext->Logging()) Log("RQMGR: OUT:    " + HexLine(output));
    return 0;
}

// Must pass before a PIN command is built or a started operation is touched. The header length is
// tested first, which makes the field reads valid and keeps the subtraction of the header size
// from wrapping. At least one byte has to follow the header; bytes beyond the stated data length
// are accepted.
DWORD CPcScVendorIoCtrl::CheckStructure(bool verify, const CMemBlock& input) {
    const DWORD length = input.GetLength();
    if (!verify) {
        if (length <= pin_structure::kModifyHeader) {
            Log("RQMGR: ## Invalid Len  (ist: " + std::to_string(length) + ", min: 25) ##");
            return Rq::kStatusInvalidParameter;
        }
        // Compared with the remaining length rather than added to the header size: a stated length
        // of 0xFFFFFFFF would wrap in a sum and pass.
        if (ReadDword(input, pin_structure::kModifyDataLength) > length - pin_structure::kModifyHeader) {
            Log("RQMGR: ## Invalid Len  (ist: " + std::to_string(length) + ", min: 25) ##");
            return Rq::kStatusInvalidParameter;
        }
        return 0;
    }
    if (length <= pin_structure::kVerifyHeader) {
        Log("RQMGR: ## Invalid Len(0)  (ist: " + std::to_string(length) + ")");
        return Rq::kStatusInvalidParameter;
    }
    const DWORD dataLength = ReadDword(input, pin_structure::kVerifyDataLength);
    Log("RQMGR: PIN_VERIFY_STRUCTURE");
    Log("RQMGR:   bTimeOut:         " + std::to_string(input[0]));
    Log("RQMGR:   bTimeOut2:        " + std::to_string(input[1]));
    Log("RQMGR:   bmFormatString:   0x" + HexWord(input[2]));
    Log("RQMGR:   bmPINBlockString: 0x" + HexWord(input[3]));
    Log("RQMGR:   bmPINLengthFormat:0x" + HexWord(input[4]));
    // Word fields are low byte first: bytes 08 04 at offsets 5 and 6 are logged as 0x408.
    Log("RQMGR:   wPINMaxExtraDigit:0x" + HexWord(static_cast<DWORD>(input[6]) << 8 | input[5]));
    Log("RQMGR:   bEntryValidationCondition: 0x" + HexWord(input[7]));
    Log("RQMGR:   bNumberMessage:   " + std::to_string(input[8]));
    Log("RQMGR:   wLangId:          0x" + HexWord(static_cast<DWORD>(input[10]) << 8 | input[9]));
    Log("RQMGR:   bMsgIndex:        " + std::to_string(input[11]));
    Log("RQMGR:   ulDataLength:     " + std::to_string(dataLength));
    if (dataLength > length - pin_structure::kVerifyHeader) {
        Log("RQMGR: ## Invalid Data Len  (ist " + std::to_string(dataLength) + ", " +
            std::to_string(length - pin_structure::kVerifyHeader) + ")");
        return Rq::kStatusInvalidParameter;
    }
    return 0;
}

// Produces a command in the form ExecCtapi takes, addresses in front. The internal flag is true
// for the direct features and false for the started ones.
DWORD CPcScVendorIoCtrl::BuildPinCommand(bool verify, bool internal, const CMemBlock& input, CMemBlock& command) {
    PinCommandOptions options;
    options.internal = internal;
    options.dialogSettingSent = m_bPinDialogSettingSent;
    options.showDialog = ProductDword("ShowPvMvCcidDlg", 0) != 0;
    options.pinLengthTag = m_bPinLengthTagSupported != FALSE;
    auto log = [this](const std::string& line) { Log(line); };
    const PinCommandResult result = verify ? BuildVerifyCommand(input, options, log, command)
                                           : BuildModifyCommand(input, options, log, command);
    // The builder works on a copy of the flag and may change it, so it is carried back here.
    // Without this the dialog tag would stay due after a command had already carried it.
    m_bPinDialogSettingSent = options.dialogSettingSent;
    switch (result) {
        case PinCommandResult::kOk: return 0;
        case PinCommandResult::kNotSupported: return Rq::kStatusNotSupported;
        default:
            Log("RQMGR: ## PIN-Kommando zu lang ##");
            return Rq::kStatusInvalidParameter;
    }
}

// Runs the whole PIN entry on the caller's thread and returns when it is over. It does not look at
// the state of a started operation; the CT lock alone keeps the two exchanges apart.
DWORD CPcScVendorIoCtrl::PinDirect(bool verify, const CMemBlock& input, CMemBlock& output) {
    Log(verify ? "RQMGR: CM_IOCTL_FEATURE_VERIFY_PIN_DIRECT" : "RQMGR: CM_IOCTL_FEATURE_MODIFY_PIN_DIRECT");
    if (m_pContext->Logging())
        Log("RQMGR: IN :    " +
            MaskedPinStructure(input, verify ? pin_structure::kVerifyHeader : pin_structure::kModifyHeader));
    DWORD status = CheckStructure(verify, input);
    if (status != 0) return status;
    CMemBlock command(300);
    status = BuildPinCommand(verify, true, input, command);
    if (status != 0) return status;
    CMemBlock result(Rq::kBlockSize);
    status = ExecCtapi(command, result);
    // If ExecCtapi refused the command, the result is empty: there is no output, and
    // RememberEndKey leaves the last key alone.
    if (result.GetLength() > 3) output.Append(result.Mid(3));
    // The keypad reports cancel like OK: the end of the entry says which it was.
    RememberEndKey(result);
    if (m_pContext->Logging()) Log("RQMGR: OUT:    " + HexLine(output));
    return status;
}

// Reads ExecCtapi's output, where byte 0 is the CT-API result, byte 2 the source and the answer
// starts at byte 3. A result of 0 from a source other than 1 means the entry went through, and the
// keypad's own last key stays.
void CPcScVendorIoCtrl::RememberEndKey(const CMemBlock& result) {
    // The terminal ended the entry itself, or the CT-API failed: cancel or error as the last key.
    if (result.GetLength() < 3 || (result[0] == 0 && result[2] != 1)) return;
    // The keypad's words of this entry (the key that ended it among them, which the keypad may
    // report as OK) are in the key pipe before the answer: they are taken first, so that none of
    // them replaces the end key afterwards.
    m_pContext->PromptLink().WaitKeysRelayed(kKeysRelayedMs);
    // 00 02 01 64 01 is a cancel, which GetKeyPressed then reports as 0x1B. 00 02 01 64 00 counts
    // as an error and is reported as 0x40.
    const bool cancelled = result.GetLength() == 5 && result[3] == 0x64 && result[4] == 0x01;
    m_pContext->PromptLink().SetLastKeyPressed(cancelled ? 0x10100001 : 0x101000FE);
}

// Status 0 only says that the entry has begun; its outcome is kept in the operation until the
// matching FINISH fetches it. Meanwhile the client can ask for keys with GetKeyPressed.
DWORD CPcScVendorIoCtrl::PinStart(bool verify, const CMemBlock& input) {
    Log(verify ? "RQMGR: CM_IOCTL_FEATURE_VERIFY_PIN_START" : "RQMGR: CM_IOCTL_FEATURE_MODIFY_PIN_START");
    if (m_pContext->Logging())
        Log("RQMGR: IN :    " +
            MaskedPinStructure(input, verify ? pin_structure::kVerifyHeader : pin_structure::kModifyHeader));
    DWORD status = CheckStructure(verify, input);
    if (status != 0) return status;
    std::lock_guard guard(m_pinLock);
    // Both kinds are tested, because a verification and a modification would use the same keypad.
    // An operation that has ended but was not fetched does not block: a new START of its kind
    // replaces its answer.
    if (m_verify.state == kPinRunning || m_modify.state == kPinRunning) return Rq::kStatusInvalidDeviceState;
    PinOperation& operation = verify ? m_verify : m_modify;
    // The worker of the operation before has ended (its state is no longer running).
    if (operation.worker.joinable()) operation.worker.join();
    // Cleared before the worker exists, so that a key query during this entry cannot return the
    // key that ended the one before.
    m_pContext->PromptLink().ResetLastKeyPressed();
    status = BuildPinCommand(verify, false, input, operation.command);
    if (status != 0) return status;
    operation.answer.SetLength(0);
    // Running from here on, so that a FINISH right after START waits for the worker.
    operation.state = kPinRunning;
    // The worker must not take m_pinLock: START and FINISH join it while holding that lock and
    // would wait for ever. It uses the operation's command and answer without a lock, which works
    // because the running state keeps other STARTs away from them.
    operation.worker = std::thread([this, &operation] {
        CMemBlock result(Rq::kBlockSize);
        DWORD status = Rq::kStatusInvalidDeviceRequest;
        // An exception that leaves a thread function ends the process, and the frame's handlers do
        // not cover this thread, so those of the exchange are caught here.
        try {
            status = ExecCtapi(operation.command, result);
        } catch (...) {
            Log("Internal Error (...) -> STATUS_INVALID_DEVICE_REQUEST");
        }
        operation.answer.SetLength(0);
        if (result.GetLength() > 3) operation.answer.Append(result.Mid(3));
        RememberEndKey(result);
        // Stored last, because this atomic write tells FINISH that the answer is complete; FINISH
        // copies the answer before it joins. States and statuses share one variable, so a status
        // equal to one of the two state values is replaced, or FINISH would take the operation for
        // idle or still running.
        operation.state = status == kPinIdle || status == kPinRunning ? Rq::kStatusInvalidDeviceRequest : status;
    });
    return 0;
}

// Polls while the worker runs, then hands out the answer or the failure status. Without a started
// operation it returns STATUS_INVALID_DEVICE_STATE at once. After the wait runs out it returns the
// same status but leaves the operation running, so a later FINISH can still fetch the outcome.
DWORD CPcScVendorIoCtrl::PinFinish(bool verify, const CMemBlock& input, CMemBlock& output) {
    PinOperation& operation = verify ? m_verify : m_modify;
    for (int look = 0; look < kFinishLooks && operation.state == kPinRunning; ++look) Sleep(kFinishLookMs);
    // One copy serves the decisions below. The worker may end at any moment, and a second read
    // could clear an outcome that was never handed out.
    const DWORD state = operation.state;
    DWORD status;
    if (state == 0) {
        output.Append(operation.answer);
        status = 0;
    } else if (state == kPinIdle || state == kPinRunning) {
        status = Rq::kStatusInvalidDeviceState;
    } else {
        status = state;
    }
    if (state != kPinIdle && state != kPinRunning) {
        // Back to idle, so an outcome is delivered once; a second FINISH gets
        // STATUS_INVALID_DEVICE_STATE.
        operation.state = kPinIdle;
        std::lock_guard guard(m_pinLock);
        if (operation.worker.joinable()) operation.worker.join();
    }
    m_pContext->PromptLink().ResetLastKeyPressed();
    if (verify) {
        Log("RQMGR: CM_IOCTL_FEATURE_VERIFY_PIN_FINISH I/0");
        if (m_pContext->Logging()) {
            Log("RQMGR:  - IN:     <" + HexLine(input) + ">");
            Log("RQMGR:  - OUT:    <" + HexLine(output) + ">");
        }
        Log("RQMGR:  - Status: <" + Hex8(status) + ">");
    }
    return status;
}

// Translates the prompt link's last key word into one character: plus for a digit, escape for
// cancel, carriage return for OK, line feed for clear, @ for an error. Which digit was pressed is
// not told. No key or an unknown word gives 00, still with status 0.
DWORD CPcScVendorIoCtrl::GetKeyPressed(CMemBlock& output) {
    Log("RQMGR: ExecVendorIoCtrlCmGetKeyPressed ()");
    const DWORD word = m_pContext->PromptLink().GetLastKeyPressed();
    BYTE key = 0x00;
    switch (word) {
        case 0x10100000: Log("RQMGR: KeyPressed (eKeyNum)"); key = 0x2B; break;
        case 0x10100001: Log("RQMGR: KeyPressed (eKeyCancel)"); key = 0x1B; break;
        case 0x10100002: Log("RQMGR: KeyPressed (eKeyOK)"); key = 0x0D; break;
        case 0x10100003: Log("RQMGR: KeyPressed (eKeyClear)"); key = 0x0A; break;
        case 0x101000FE: Log("RQMGR: KeyPressed (eKeyErr)"); key = 0x40; break;
        default: Log("RQMGR: KeyPressed (unknown->eKeyNoKey)"); break;
    }
    Log("RQMGR: - Raw=" + HexWord(word));
    Log("RQMGR: - Key=" + HexWord(key));
    output.AppendByte(key);
    return 0;
}

// Sends without the address check and the secoder notice of ExecCtapi, since the addresses are
// fixed here. The caller still has to check the status word in the answer.
BOOL CPcScVendorIoCtrl::DisplayExchange(const CMemBlock& command, CMemBlock& answer, DWORD& status) {
    CPcScCtApiDll* ctApi = m_pContext->m_pCtApi;
    if (!LockForExchange()) {
        status = Rq::kStatusIoTimeout;
        return FALSE;
    }
    BYTE dad = 0, sad = 2;
    BOOL ok = FALSE;
    try {
        ok = ctApi->Data(dad, sad, command, answer);
    } catch (...) {
        ctApi->Unlock();
        throw;
    }
    ctApi->Unlock();
    // Has a meaning only when FALSE is returned. It is set on success too, so callers must go by
    // the return value and not by this status.
    status = Rq::kStatusInvalidDeviceRequest;
    return ok;
}

DWORD CPcScVendorIoCtrl::GetKey(const CMemBlock& input, CMemBlock& output) {
    Log("RQMGR: CM_IOCTL_FEATURE_GET_KEY");
    // The length travels in one byte of the command, so 256 would be sent as 0.
    if (input.GetLength() > 255) return Rq::kStatusInvalidParameter;
    CMemBlock command(input.GetLength() + 8);
    command.AppendHex("FF C2 01 10");
    command.AppendByte(static_cast<BYTE>(input.GetLength()));
    command.Append(input);
    // The closing 00 asks for answer data, which WriteDisplay does without. An empty input gives
    // FF C2 01 10 00 00.
    command.AppendByte(0);
    CMemBlock answer(CPcScCtApiDll::kAnswerSize);
    DWORD status = 0;
    if (!DisplayExchange(command, answer, status)) return status;
    // Exactly one key byte and 90 00 are accepted: 0D 90 00 puts 0D into the output, while a bare
    // status word is a failure.
    if (answer.GetLength() != 3 || answer[1] != 0x90 || answer[2] != 0x00) return Rq::kStatusInvalidDeviceRequest;
    output.AppendByte(answer[0]);
    return 0;
}

// The input becomes the data of the command unchanged, with no conversion of the text. Success
// needs the bare status word 90 00, and the client gets a status but no output.
DWORD CPcScVendorIoCtrl::WriteDisplay(const CMemBlock& input) {
    Log("RQMGR: CM_IOCTL_FEATURE_WRITE_DISPLAY");
    if (input.GetLength() > 255) return Rq::kStatusInvalidParameter;
    CMemBlock command(input.GetLength() + 8);
    command.AppendHex("FF C2 01 0F");
    command.AppendByte(static_cast<BYTE>(input.GetLength()));
    command.Append(input);
    CMemBlock answer(CPcScCtApiDll::kAnswerSize);
    DWORD status = 0;
    if (!DisplayExchange(command, answer, status)) return status;
    return answer.GetLength() == 2 && answer[0] == 0x90 && answer[1] == 0x00 ? 0 : Rq::kStatusInvalidDeviceRequest;
}

DWORD CPcScVendorIoCtrl::IfdPinProperties(CMemBlock& output) {
    Log("RQMGR: CM_IOCTL_FEATURE_PIN_PROP");
    const int modelClass = m_pContext->m_nModelClass;
    const bool display = modelClass == 2 || modelClass == 3 || modelClass == 6;
    // The layout word of PC/SC part 10 has the lines in its high byte and the characters per line
    // in its low byte: 0x0210 is 2 lines of 16. Readers without a display report 0.
    // IfdDisplayProperties gives the same 16 and 2, so the two belong together.
    output.AppendWord(display ? 0x0210 : 0x0000);
    output.AppendByte(0x07);
    output.AppendByte(0x01);
    return 0;
}

DWORD CPcScVendorIoCtrl::IfdDisplayProperties(CMemBlock& output) {
    Log("RQMGR: CM_IOCTL_FEATURE_IFD_DISPLAY_PROP");
    output.AppendHex("10 00 02 00");
    return 0;
}

// The output is a row of records, each a tag byte, a length byte and the value: 10 for the process
// kind, 11 for the system name, 12 for its version and 20 for the suite version. The input is
// logged but does not affect the answer.
DWORD CPcScVendorIoCtrl::SysInfo(const CMemBlock& input, CMemBlock& output) {
    Log("RQMGR: SysInfo I/O " + HexLine(input));
    const COsTypeInfo os;
    output.AppendHex("10 01");
    output.AppendByte(COsTypeInfo::IsWow64() ? 0x11 : 0x10);
    char text[128];
    // The buffer cuts the text at 127 characters, so its size fits the single length byte written
    // below.
    std::snprintf(text, sizeof text, "%s; SP=%d", COsTypeInfo::GetOsNameOf(os.GetCode()).c_str(),
                  os.GetServicePackNumber());
    const std::string name = text;
    output.AppendByte(0x11);
    output.AppendByte(static_cast<BYTE>(name.size()));
    output.AppendText(name.c_str());
    output.AppendHex("12 02");
    output.AppendByte(static_cast<BYTE>(os.GetMajorVersion()));
    output.AppendByte(static_cast<BYTE>(os.GetMinorVersion()));
    const CSuVersion version = CEditionDataMgr::GetSuiteVersion();
    output.AppendHex("20 04");
    for (int i = 0; i < 4; ++i) output.AppendByte(version[i]);
    return 0;
}
