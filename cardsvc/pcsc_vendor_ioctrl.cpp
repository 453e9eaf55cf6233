// The vendor dispatcher and its handlers: the frame (code, logs, status), the CT-API pass-through
// and the commands built on it, the feature list, the PIN features with their started operations,
// keys and display, the system information and the reader escape.
#include "cardsvc/pcsc_vendor_ioctrl.h"

#include <cstdio>

#include "cardsvc/hex_line.h"
#include "cardsvc/pcsc_ct_api_dll.h"
#include "cardsvc/pcsc_prompt_link.h"
#include "cardsvc/pcsc_reader_context.h"
#include "cardsvc/pcsc_request_mgr.h"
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
constexpr DWORD kFinishLookMs = 10;
// The reader information block of a TRX-platform reader and its feature bits (fourth word).
constexpr DWORD kReaderInfoSize = 756;
constexpr DWORD kInfoDisplayFeature = 0x4000;
// The firmware-module codes of the display readers, searched for in the reader ID text from its
// second character on: their readers get the display features 15 to 17.
constexpr const char* kDisplayModuleCodes[] = {"DSPVA", "DSPTR", "DSPLU"};

// Pads to eight digits, as the status lines are printed: 0 gives 00000000. HexWord below prints
// without padding, which suits control codes such as 313074.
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

// Reads four bytes with the lowest first by walking from at + 3 down to at: 74 30 31 00 gives
// 0x00313074. The length is not tested here, so a caller must first make sure that four bytes are
// there, as both present callers do.
DWORD ReadDword(const CMemBlock& block, DWORD at) {
    DWORD value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | block[at + static_cast<DWORD>(i)];
    return value;
}

// True for commands that begin with 20 70 to 20 74. The length test comes first so that the two
// bytes exist when they are compared.
bool IsSecoderCommand(const CMemBlock& command) {
    return command.GetLength() >= 2 && command[0] == 0x20 && command[1] >= 0x70 && command[1] <= 0x74;
}

// The bytes of a vendor input that a log may show: PIN structures and commands that carry PIN
// data are masked where their PIN bytes lie.
std::string MaskedInput(DWORD code, const CMemBlock& input) {
    // The bytes before the offset are addresses or lengths and are shown as they are; the command
    // after them goes through the masking. An input that ends at or before the offset has no
    // command part and is printed whole.
    auto from = [&input](DWORD at) {
        if (input.GetLength() <= at) return HexLine(input);
        return HexLine(input.GetData(), at) + MaskedCommandHex(input.GetData(at), input.GetLength() - at);
    };
    switch (code) {
        // The command starts after the two address bytes here, and after two addresses and a
        // two-byte length in the next case. A wrong offset would make the masking look for the PIN
        // in the wrong place.
        case CPcScVendorIoCtrl::kExecCtapi: return from(2);
        case CPcScVendorIoCtrl::kMctUniversal: return from(4);
        case CPcScVendorIoCtrl::kMctReaderDirect:
        case CPcScVendorIoCtrl::kCompatIo: return from(0);
        case CPcScVendorIoCtrl::kVerifyPinDirect:
        case CPcScVendorIoCtrl::kVerifyPinStart: return MaskedPinStructure(input, pin_structure::kVerifyHeader);
        case CPcScVendorIoCtrl::kModifyPinDirect:
        case CPcScVendorIoCtrl::kModifyPinStart: return MaskedPinStructure(input, pin_structure::kModifyHeader);
        // Codes without a case are logged in full, so a new code whose input can carry a PIN needs
        // its own case above.
        default: return HexLine(input);
    }
}

[[maybe_unused]] DWORD ProductDword(const char* name, DWORD fallback) {
    return registry_values::GetDword(Root::Machine, CReaderPortMgr::kProductKey, name, fallback);
}

}  // namespace

CPcScVendorIoCtrl::CPcScVendorIoCtrl(CPcScReaderContext* context) : m_pContext(context) {}

// The workers are joined before m_verify and m_modify are destroyed, so no worker runs on past the
// operation it belongs to.
CPcScVendorIoCtrl::~CPcScVendorIoCtrl() { JoinPinWorkers(); }

// Blocks until both workers have ended. An operation whose worker was never started, or was joined
// before, is not joinable and is passed over, so repeated calls do no harm.
void CPcScVendorIoCtrl::JoinPinWorkers() {
    for (PinOperation* operation : {&m_verify, &m_modify})
        if (operation->worker.joinable()) operation->worker.join();
}

void CPcScVendorIoCtrl::Log(const std::string& text) const { m_pContext->Log(text); }

// The request is a four-byte control code, low byte first, followed by the input; the answer is a
// four-byte status in the same byte order, followed by the output. Exceptions from the handlers
// end here and become a status, so the caller gets an answer in that case too.
void CPcScVendorIoCtrl::DeviceRequestVendorIoCtrl(const CMemBlock& request, CMemBlock& answer) {
    answer.SetLength(0);
    if (request.GetLength() < 4) {
        Log("RQMGR: DeviceRequestVendorIoCtrl Buffer too small");
        answer.AppendDword(Rq::kStatusInvalidParameter);
        return;
    }
    const DWORD code = ReadDword(request, 0);
    // The function number lies in bits 2 to 13 of a control code: 0x313074 gives 0xC1D, which is
    // 3101. It serves the log only; Dispatch compares the whole code.
    const DWORD function = (code >> 2) & 0xFFF;
    CMemBlock in(request.GetLength());
    // A request of exactly four bytes is a code without input: the handler then gets an empty
    // block.
    if (request.GetLength() > 4) in.AppendBytes(request.GetData(4), request.GetLength() - 4);
    Log("RQMGR: DeviceRequestVendorIoCtrl Raw <0x" + HexWord(code) + "> <" + std::to_string(code) + ">");
    Log("RQMGR: DeviceRequestVendorIoCtrl     <0x" + HexWord(function) + "> <" + std::to_string(function) + ">");
    // The hex text is built only when logging is on, and the input passes through the masking
    // because it may hold a PIN.
    if (m_pContext->Logging()) Log("RQMGR: Data In:  <" + MaskedInput(code, in) + ">");
    CMemBlock output(Rq::kBlockSize);
    // This value stands when Dispatch throws, because the assignment below is then never made. The
    // catch blocks therefore only have to log and drop the output.
    DWORD status = Rq::kStatusInvalidDeviceRequest;
    try {
        status = Dispatch(code, in, output);
    } catch (const CExceptionExt& e) {
        Log("Internal Error (" + std::to_string(e.GetCode()) + ") -> STATUS_INVALID_DEVICE_REQUEST");
        // A handler may have appended part of its output before it threw; the failure status must
        // not be followed by those bytes.
        output.SetLength(0);
    } catch (...) {
        Log("Internal Error (...) -> STATUS_INVALID_DEVICE_REQUEST");
        output.SetLength(0);
    }
    answer.AppendDword(status);
    answer.Append(output);
    if (m_pContext->Logging()) Log("RQMGR: Data Out: <" + HexLine(output) + ">");
    Log("RQMGR: Status:   0x" + Hex8(status));
}

// Only model class 6 looks at the registry value; other readers get 0. The value is read for each
// request. In Dispatch, 2 sends every code to the reader, and any other value but 0 sends just the
// two direct PIN codes there.
DWORD CPcScVendorIoCtrl::ForwardingValue() {
    if (m_pContext->m_nModelClass != 6) return 0;
    DWORD value = 0;
    if (registry_values::ReadDword(Root::Machine, CReaderPortMgr::kProductKey, "PCSC20P10VintaAForwarding", value))
        Log("RQMGR: Reading from Registry:  PCSC20P10VintaAForwarding=" + std::to_string(value));
    return value;
}

DWORD CPcScVendorIoCtrl::Dispatch(DWORD code, const CMemBlock& input, CMemBlock& output) {
    const DWORD forwarding = ForwardingValue();
    // Tested before the switch, so that with the value 2 even codes otherwise answered by the
    // service itself, such as the echo, go to the reader.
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
        default:
            // \xFC is the Latin-1 u umlaut. The escape ends there because the next letter, l, is
            // not a hex digit.
            Log("RQMGR: Ung\xFCltiger/Unbekannter IOCTRL");
            // An unknown code is not refused here: ReaderEscape decides by the model class whether
            // the reader gets to see it.
            return ReaderEscape(code, input, output);
    }
}

// Wraps a control code into a command for the reader: FF 80 04 00 04, the code, the block size,
// the input. Code 0x313200 with input AA becomes FF 80 04 00 04 00 32 31 00 04 20 00 00 AA. The
// reader answers with a status and its output, so BB 00 00 C0 means status 0xC00000BB and no
// output.
DWORD CPcScVendorIoCtrl::ReaderEscape(DWORD code, const CMemBlock& input, CMemBlock& output) {
    output.SetLength(0);
    if (m_pContext->m_nModelClass != 6) {
        Log("# INV DEVICE Request (CTL: " + HexWord(code) + ")");
        return Rq::kStatusInvalidDeviceRequest;
    }
    CPcScCtApiDll* ctApi = m_pContext->m_pCtApi;
    // From here on each way out, by return or by exception, has to release the lock once.
    if (!ctApi->Lock()) {
        Log("# Kann CTAPI nicht sperren");
        return Rq::kStatusIoTimeout;
    }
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
        // An answer of fewer than four bytes, such as 90 00, holds no status; the invalid-request
        // status set above then stays.
        if (answer.GetLength() > 3) {
            status = ReadDword(answer, 0);
            if (answer.GetLength() > 4) output.Append(answer.Mid(4));
        }
    } catch (const CExceptionExt& e) {
        ctApi->Unlock();
        // Only this error gets a status of its own. Other CExceptionExt errors travel on to
        // DeviceRequestVendorIoCtrl, which answers them with the invalid-request status.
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

// Takes destination, source and command, and puts out the CT-API result, both addresses as they
// stand after the call, and the answer. ReaderDirect and MctUniversal build on this layout, so a
// change to it must be made in them as well.
DWORD CPcScVendorIoCtrl::ExecCtapi(const CMemBlock& input, CMemBlock& output) {
    output.SetLength(0);
    Log("RQMGR: Exec CTAPI Request");
    // At least one command byte must follow the two addresses; 01 02 alone is refused.
    if (input.GetLength() <= 2) {
        Log("RQMGR: Fehler Kommando zu kurz (" + std::to_string(input.GetLength()) + ")");
        return Rq::kStatusInvalidDeviceRequest;
    }
    BYTE dad = input[0], sad = input[1];
    const CMemBlock command = input.Mid(2);
    if (m_pContext->Logging())
        Log("RQMGR: Sende nun CTAPI Kommando (" + std::to_string(dad) + "," + std::to_string(sad) + "," +
            MaskedCommandHex(command.GetData(), command.GetLength()) + ")");
    // The test sits here rather than in the callers so that it also covers MctUniversal, whose
    // destination comes from the client. It runs before the lock is taken, and nothing is sent.
    if (dad == Rq::kDadCardEvents || dad == Rq::kDadSBlock) {
        // Card-event handles and the link's S-block address are the service's own business.
        Log("RQMGR: ## Ziel " + std::to_string(dad) + " nicht erlaubt ##");
        return Rq::kStatusInvalidParameter;
    }
    CPcScCtApiDll* ctApi = m_pContext->m_pCtApi;
    if (!ctApi->Lock()) {
        Log("# Kann CTAPI nicht sperren");
        return Rq::kStatusIoTimeout;
    }
    CMemBlock answer(CPcScCtApiDll::kAnswerSize);
    signed char result = 0;
    try {
        ctApi->Data(dad, sad, command, answer);
        // Read while the lock is still held, before another thread's command can replace the
        // result.
        result = ctApi->GetLastResult();
    } catch (...) {
        ctApi->Unlock();
        throw;
    }
    Log("RQMGR: CT returned");
    ctApi->Unlock();
    // Source 1 after the call means that the terminal itself answered, not a card. Only a bare 6D
    // 00 or 67 00 to a secoder command counts. The lock is already released, so the time the
    // prompt takes does not hold up the reader.
    if (sad == 1 && answer.GetLength() == 2 && (answer[0] == 0x6D || answer[0] == 0x67) && answer[1] == 0 &&
        IsSecoderCommand(command)) {
        Log("RQMGR: Secoder Befehl, aber kein Secoder Modul geladen?");
        // Model class, reader id and the two answer bytes make four bytes, so the word sent below
        // is 0xF0208004.
        CMemBlock notice(8);
        notice.AppendByte(static_cast<BYTE>(m_pContext->m_nModelClass.load()));
        notice.AppendByte(static_cast<BYTE>(m_pContext->m_nReaderId));
        notice.Append(answer);
        // The word names the bytes that follow it (data bit 15 and their count), so that a reader
        // of the prompt pipe stays in step.
        m_pContext->PromptLink().SendKeyEvent(0xF0208000 | notice.GetLength(), notice);
    }
    // A CT-API error does not fail the request: the result -8 goes out as the byte F8, and the
    // status is still 0.
    output.AppendByte(static_cast<BYTE>(result));
    output.AppendByte(dad);
    output.AppendByte(sad);
    output.Append(answer);
    if (m_pContext->Logging())
        Log("RQMGR: Ergebnis: (" + std::to_string(result) + "," + std::to_string(dad) + "," + std::to_string(sad) +
            "," + HexLine(answer) + ")");
    return 0;
}

DWORD CPcScVendorIoCtrl::Echo(const CMemBlock& input, CMemBlock& output) {
    Log("RQMGR: Echo " + std::to_string(input.GetLength()) + " Bytes ");
    output.Append(input);
    return 0;
}

DWORD CPcScVendorIoCtrl::SetPvMvDlg(const CMemBlock& input) {
    DWORD status = Rq::kStatusInvalidParameter;
    // Exactly one byte is accepted, and any value but 0 switches the setting on. With another
    // length the setting keeps its old value.
    if (input.GetLength() == 1) {
        m_bPinDialogSettingSent = input[0] != 0;
        status = 0;
    }
    Log("RQMGR: Set PV/MV Dlg " + HexLine(input) + " RET: 0x" + Hex8(status));
    return status;
}

// Puts destination 1 and source 2 before the command and runs it through ExecCtapi. The compat
// flag changes only the log text. An empty input leaves just the two addresses, which ExecCtapi
// refuses as too short.
DWORD CPcScVendorIoCtrl::ReaderDirect(const CMemBlock& input, CMemBlock& output, bool compat) {
    Log(compat ? "RQMGR: Duvoz I/O " : "RQMGR: CM_IOCTL_FEATURE_MCT_READERDIRECT I/0");
    if (m_pContext->Logging()) Log("RQMGR: IN:     " + MaskedCommandHex(input.GetData(), input.GetLength()));
    CMemBlock passed(input.GetLength() + 2);
    passed.AppendHex("01 02");
    passed.Append(input);
    CMemBlock result(Rq::kBlockSize);
    const DWORD status = ExecCtapi(passed, result);
    if (status != 0) {
        Log("RQMGR: ## Fehler, IOCTRL Failed    ");
        return status;
    }
    // Drops result, destination and source: 00 02 01 58 41 90 00 becomes 58 41 90 00.
    if (result.GetLength() > 3) output.Append(result.Mid(3));
    if (m_pContext->Logging()) Log("RQMGR: OUT:    " + HexLine(output));
    return 0;
}

// The client names the source first, ExecCtapi wants the destination first, so the two are swapped
// on the way in and back on the way out. 02 01 05 00 20 13 00 46 00 is passed on as 01 02 20 13 00
// 46 00; the result 00 02 01 58 41 90 00 goes out as 01 02 04 00 58 41 90 00.
DWORD CPcScVendorIoCtrl::MctUniversal(const CMemBlock& input, CMemBlock& output) {
    Log("RQMGR: CM_IOCTL_FEATURE_MCT_UNIVERSAL I/0");
    CMemBlock passed(input.GetLength() + 2);
    passed.AppendByte(input[1]);
    passed.AppendByte(input[0]);
    // The command is everything from the fifth byte on. Without one, only the addresses are
    // passed, and ExecCtapi refuses them.
    if (input.GetLength() > 4) passed.Append(input.Mid(4));
    CMemBlock result(Rq::kBlockSize);
    const DWORD status = ExecCtapi(passed, result);
    if (status != 0) return status;
    // After status 0 the result holds at least its three leading bytes, so the indexes below
    // exist; an empty answer gives length 0.
    const DWORD length = result.GetLength() > 3 ? result.GetLength() - 3 : 0;
    output.AppendByte(result[2]);
    output.AppendByte(result[1]);
    output.AppendWord(static_cast<WORD>(length));
    if (length > 0) output.Append(result.Mid(3));
    return 0;
}

DWORD CPcScVendorIoCtrl::GetFeatureRequest(CMemBlock&) { return Rq::kStatusInvalidDeviceRequest; }
DWORD CPcScVendorIoCtrl::PinDirect(bool, const CMemBlock&, CMemBlock&) { return Rq::kStatusInvalidDeviceRequest; }
DWORD CPcScVendorIoCtrl::PinStart(bool, const CMemBlock&) { return Rq::kStatusInvalidDeviceRequest; }
DWORD CPcScVendorIoCtrl::PinFinish(bool, const CMemBlock&, CMemBlock&) { return Rq::kStatusInvalidDeviceRequest; }
DWORD CPcScVendorIoCtrl::GetKeyPressed(CMemBlock&) { return Rq::kStatusInvalidDeviceRequest; }
DWORD CPcScVendorIoCtrl::GetKey(const CMemBlock&, CMemBlock&) { return Rq::kStatusInvalidDeviceRequest; }
DWORD CPcScVendorIoCtrl::WriteDisplay(const CMemBlock&) { return Rq::kStatusInvalidDeviceRequest; }
DWORD CPcScVendorIoCtrl::IfdPinProperties(CMemBlock&) { return Rq::kStatusInvalidDeviceRequest; }
DWORD CPcScVendorIoCtrl::IfdDisplayProperties(CMemBlock&) { return Rq::kStatusInvalidDeviceRequest; }
DWORD CPcScVendorIoCtrl::SysInfo(const CMemBlock&, CMemBlock&) { return Rq::kStatusInvalidDeviceRequest; }
