/*
 * Drives readers of kinds 4, 5 and 6 through two outside libraries. Kinds 4 and 5 go through
 * functions bound at run time and a deviceHandle_, kind 6 through a CReader object in reader_; the
 * other methods tell by these two members which path is open. HandleCtRequest answers, redirects
 * or declines a command, and TransmitRequest sends a request over the open path. Both paths report
 * card changes and keys through the same two callbacks, which pass them to the host's reader.
 */
#include "rdrlink32/platforms/platform_reader.h"

#include <cstring>

#include "common/data/exception_ext.h"
#include "rdrlink32/reader/ct_api_base.h"
#include "rdrlink32/reader/key_pipe.h"
#include "common/cardaccess/pin_mask.h"
#include "rdrlink32/terminal/rdr_log.h"
#include "standins/rdrcore32/rdrcore32.h"

namespace {

constexpr int kCodeNoLibrary = 5;
constexpr int kCodeWrongKind = 6;
// The result of a transmit when neither path is open.
constexpr signed char kNoDataFunction = -26;

std::string Num(long value) { return std::to_string(value); }

// Lowest byte first: 01 02 00 00 is 0x201. The top byte is widened before its shift, because as an
// int a value from 0x80 on would run into the sign bit.
DWORD Le32(const BYTE* bytes) {
    return bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<DWORD>(bytes[3]) << 24);
}

void PutLe32(BYTE* out, DWORD value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<BYTE>(value >> (8 * i));
}

bool Is(const CCtRequestObj& request, BYTE cla, BYTE ins) {
    return request.GetCla() == cla && request.GetIns() == ins;
}

bool Is(const CCtRequestObj& request, BYTE cla, BYTE ins, BYTE p1, BYTE p2) {
    return Is(request, cla, ins) && request.GetP1() == p1 && request.GetP2() == p2;
}

}  // namespace

CPlatformReader::CPlatformReader(CPlatformReaderHost& host) : host_(host) {}

// The libraries hold `this` as the context of their callbacks, so an open reader must not outlive
// the object.
CPlatformReader::~CPlatformReader() { ClosePlatformReader(); }

void CPlatformReader::Log(const std::string& text) { LogLine(host_.Reader().GetChannel(), text); }

BOOL CPlatformReader::IsOpen() const { return reader_ != nullptr || deviceHandle_ != 0; }

// Does nothing when the library is already bound. The symbols are looked up into locals first, so
// a library that lacks a needed function leaves the members as they were.
BOOL CPlatformReader::BindTpxDll() {
    if (padcore_.IsLoaded()) return TRUE;
    platform::Library library(kPadcoreName);
    if (!library.IsLoaded()) {
        Log(std::string("Kann ") + kPadcoreName + " nicht finden");
        return FALSE;
    }
    auto init = library.Symbol<PadcoreInitFn>("ctapiInit");
    auto data = library.Symbol<PadcoreDataFn>("ctapiData");
    auto close = library.Symbol<PadcoreCloseFn>("ctapiClose");
    // The exchange needs all three; the update function may be missing (the update then answers
    // ERR_UPDATE_MISSING), which keeps readers usable over a library without it.
    if (init == nullptr || data == nullptr || close == nullptr) return FALSE;
    ctapiInit_ = init;
    ctapiData_ = data;
    ctapiClose_ = close;
    kVppFirmwareUpdate_ = library.Symbol<PadcoreUpdateFn>("kVppFirmwareUpdate");
    // The pointers hold only while the library stays loaded, so the member takes it over from the
    // local.
    padcore_ = std::move(library);
    return TRUE;
}

// Clears the pointers before the library goes, so that none is left pointing into unloaded code;
// the null checks in TransmitRaw and ClosePlatformReader build on that.
void CPlatformReader::UnbindTpxDll() {
    ctapiInit_ = nullptr;
    ctapiData_ = nullptr;
    ctapiClose_ = nullptr;
    kVppFirmwareUpdate_ = nullptr;
    padcore_.Reset();
}

// `context` is the object that was handed over at the open. Any value other than 0 is passed on as
// 1.
void CPlatformReader::CardChangeCallback(void* context, unsigned char value) {
    auto* self = static_cast<CPlatformReader*>(context);
    self->host_.Reader().CardStatusChanged(value != 0 ? 1 : 0);
}

void CPlatformReader::KeyCallback(void* context, unsigned char value) {
    auto* self = static_cast<CPlatformReader*>(context);
    CCtApiBcs& reader = self->host_.Reader();
    // The digit codes are PIN data: the log shows that a digit came, never which.
    self->Log("CCID: KeyPressed: " + KeyCodeLogText(value));
    reader.SendKeyToPipe(MapCcidKeyCode(value, reader.GetPinTimeout(), reader.GetChannel()));
}

// An empty name means deviceName_. FALSE says that the device did not open; a missing library, a
// refused connection and a kind outside 4 to 6 throw instead. The library is bound before the kind
// is looked at, so kind 6 needs it as well.
BOOL CPlatformReader::OpenPlatformReader(const std::string& deviceName) {
    const std::string name = deviceName.empty() ? deviceName_ : deviceName;
    if (!BindTpxDll()) ThrowExceptionExt(kCodeNoLibrary, "padcore32");
    const DWORD kind = kind_;
    BOOL opened = FALSE;
    if (kind == 4 || kind == 5) {
        Log("Init tpx or basic Device now...");
        deviceHandle_ = ctapiInit_(name.c_str(), this, &CardChangeCallback, &KeyCallback);
        opened = deviceHandle_ != 0 ? TRUE : FALSE;
    } else if (kind == 6) {
        Log("Init CCID Device now...");
        std::string bare = name;
        const std::string raw = "\\vrnx_usb";
        // Kind 6 is opened by the bare device name: \\.\rdrwireu01\vrnx_usb becomes
        // \\.\rdrwireu01.
        if (const auto at = bare.find(raw); at != std::string::npos) bare.erase(at, raw.size());
        // Held by a local until the connection stands: on a failure or a throw the object is
        // destroyed and reader_ stays unchanged.
        auto reader = std::make_unique<CReader>(bare.c_str());
        const int connected = reader->Connect();
        if (connected == 0) {
            reader->SetChangeInterruptCallback(&CardChangeCallback, this);
            reader->SetKeyInterruptCallback(&KeyCallback, this);
            // Set last, after both callbacks, because a reader_ that is not null counts as an open
            // reader.
            reader_ = std::move(reader);
            opened = TRUE;
        } else if (connected == CReader::kConnectRefused) {
            ThrowExceptionExt(kInitConnectRefused, "Connect");
        }
    } else {
        ThrowExceptionExt(kCodeWrongKind, "kind");
    }
    char handle[32];
    // The kind 6 path sets no handle, so its successful open normally logs Handle=0.
    std::snprintf(handle, sizeof handle, "%llX", static_cast<unsigned long long>(deviceHandle_));
    Log(std::string("Handle=") + handle);
    return opened;
}

// May be called with nothing open and then changes nothing, which the destructor relies on.
// Closing kind 6 leaves the bound library in place; closing a handle drops it, and the next open
// binds it again.
BOOL CPlatformReader::ClosePlatformReader() {
    if (reader_ != nullptr) {
        reader_.reset();
    } else if (deviceHandle_ != 0) {
        // The close function lives in the library, so it has to run before UnbindTpxDll.
        if (ctapiClose_ != nullptr) ctapiClose_(deviceHandle_);
        deviceHandle_ = 0;
        UnbindTpxDll();
    }
    return TRUE;
}

void CPlatformReader::LogFailure(signed char result, const BYTE* command, WORD lenc, const BYTE* response, WORD lenr,
                                 bool withData) {
    Log("# FEHLER: I/O Dll liefert " + Num(result));
    if (!withData) return;
    // PIN data in the command never reaches the log.
    Log("# CMD: " + MaskedCommandHex(command, lenc));
    Log("# RSP: " + HexBytes(response, lenr));
}

// `lenr` goes in as the room in `response` and comes out as the length of the answer, 0 after any
// failure. TRUE stands for result 0 alone.
BOOL CPlatformReader::TransmitRaw(BYTE& dad, BYTE& sad, const BYTE* command, WORD lenc, BYTE* response, WORD& lenr,
                                  signed char& result) {
    // Kept because the library overwrites `lenr` with the length it reports.
    const WORD room = lenr;
    if (reader_ != nullptr) {
        result = reader_->CtData(&dad, &sad, lenc, command, &lenr, response);
        if (result != 0) LogFailure(result, command, lenc, response, 0, false);
    } else if (ctapiData_ == nullptr || deviceHandle_ == 0) {
        result = kNoDataFunction;
        lenr = 0;
    } else {
        result = ctapiData_(deviceHandle_, &dad, &sad, lenc, command, &lenr, response);
        // A reported length beyond the room is logged as no data, since the dump would otherwise
        // read past the buffer.
        if (result != 0) LogFailure(result, command, lenc, response, lenr <= room ? lenr : 0, true);
    }
    // An outside library never makes the answer longer than the room it was given.
    if (lenr > room) {
        // With a room of 200 and a reported 300 the answer is dropped and a result of 0 turns into
        // ERR_INVALID; an error the library gave itself is kept.
        lenr = 0;
        if (result == 0) result = ERR_INVALID;
    }
    if (result != 0) lenr = 0;
    return result == 0 ? TRUE : FALSE;
}

// The addresses travel as copies and are written back only on success, so a failed request keeps
// its own. The status is complete either way; success or failure is in the result.
BOOL CPlatformReader::TransmitRequest(CCtRequestObj& request) {
    request.RestoreResponseLength();
    BYTE dad = request.GetDad(), sad = request.GetSad();
    WORD lenr = request.GetBufferSize();
    signed char result = 0;
    TransmitRaw(dad, sad, request.GetCommand(), request.GetCommandLength(), request.GetResponse(), lenr, result);
    request.SetResponseLength(lenr);
    if (result == 0) {
        request.SetDad(dad);
        request.SetSad(sad);
    }
    request.SetResult(result);
    request.SetStatus(kStatusComplete);
    return result == 0 ? TRUE : FALSE;
}

// Finishes a request without sending it. The length is cleared first, so a count of 0 leaves an
// empty answer. It returns TRUE even for an error result, since TRUE means handled, not
// successful.
BOOL CPlatformReader::AnswerComplete(CCtRequestObj& request, const BYTE* bytes, DWORD count, signed char result) {
    request.SetResponseLength(0);
    if (count > 0) request.SetAnswer(bytes, count);
    request.SetStatus(kStatusComplete);
    request.SetResult(result);
    return TRUE;
}

// Needs an open reader_ and a command of at least nine bytes; HandleCtRequest checks both.
BOOL CPlatformReader::SetDisplayLevel(CCtRequestObj& request, bool contrast) {
    // Byte 8 runs against the level: 48 gives step 0, 24 gives 3, 0 gives 6. Step 3 is contrast 2
    // or backlight 3, step 6 is contrast 4, and for the backlight it is out of range and falls
    // back to 3.
    const int v = (48 - static_cast<int>(request.CommandByte(8))) / 8;
    DWORD level;
    if (contrast) {
        switch (v) {
            case 0: level = 0; break;
            case 1: case 2: level = 1; break;
            case 3: level = 2; break;
            case 4: case 5: level = 3; break;
            case 6: level = 4; break;
            default: level = 2; break;
        }
    } else {
        level = v >= 0 && v <= 5 ? static_cast<DWORD>(v) : 3;
    }
    std::uint32_t error = 0;
    if (contrast)
        reader_->CtSetContrast(level, &error);
    else
        reader_->CtSetBacklight(level, &error);
    request.SetResponseLength(0);
    // An error of the library shows in the status only: error 3 becomes 6503, while the result
    // stays 0.
    request.SetStatus(error != 0 ? 0x6500 + error : 0x9000);
    request.SetResult(0);
    return TRUE;
}

// The first branch that matches decides, even if it then declines the command. FALSE leaves the
// request undone, with its response length restored.
BOOL CPlatformReader::HandleCtRequest(CCtRequestObj& request) {
    const DWORD kind = kind_;
    CCtApiBcs& reader = host_.Reader();
    BOOL handled = FALSE;
    if (Is(request, 0x20, 0x11, 0x00, 0x01)) {
        // Rewritten but not answered: 20 11 00 01 leaves here as 20 11 00 00 with FALSE.
        request.SetP2(0x00);
    } else if (Is(request, 0x20, 0x13, 0x00, 0x47)) {
        const auto block = GetPlatformVersionBlock();
        handled = AnswerComplete(request, block.data(), static_cast<DWORD>(block.size()));
    } else if (kind == 4) {
        // Kind 4 ends in this branch: verification and freeze go to the host's reader, the rest to
        // the block protocol, and none of the branches below sees its commands.
        if (Is(request, 0x20, 0x18))
            handled = reader.PerformVerification(request);
        else if (Is(request, 0x20, 0x19))
            handled = reader.ModifyVerification(request);
        else if (Is(request, 0x80, 0x70))
            handled = reader.Freeze(request);
        else if (Is(request, 0x80, 0x71))
            handled = reader.WaitFreeze(request);
        else
            handled = host_.BlockProtocolHandleCtRequest(request);
    } else if (Is(request, 0x20, 0x18) || Is(request, 0x20, 0x19)) {
        if (reader.GetModelClass() == 6) {
            // The flag is set while the forward runs. The request counts as handled whatever came
            // of it, so the outcome has to be read from the request.
            reader.SetVerificationRunning(TRUE);
            reader.ForwardToReader(request);
            reader.SetVerificationRunning(FALSE);
            handled = TRUE;
        } else {
            handled = host_.BlockProtocolHandleCtRequest(request);
        }
    } else if (Is(request, 0x80, 0x60)) {
        // Exactly ten command bytes are asked for, which also covers the byte that SetDisplayLevel
        // reads. Any other 80 60 stays unhandled and does not reach the block protocol at the end
        // of the chain.
        const bool display = kind == 6 && reader_ != nullptr && request.GetCommandLength() == 10 &&
                             request.CommandByte(5) == 0x7F;
        if (display && request.CommandByte(6) == 0x20)
            handled = SetDisplayLevel(request, true);
        else if (display && request.CommandByte(6) == 0x21)
            handled = SetDisplayLevel(request, false);
    } else if (request.GetCla() == 0xFF && request.GetIns() == 0x80 && request.GetP2() == 0x00 &&
               request.GetP1() <= 0x04 && request.GetP1() != 0x02) {
        if (kind == 6 && reader_ != nullptr) {
            switch (request.GetP1()) {
                case 0x00: {
                    // Starts as the number of records the buffer takes; the count that comes back
                    // is capped by the same number before it sizes the answer.
                    std::uint32_t count = kModuleRecords;
                    std::vector<BYTE> records(kModuleRecords * kModuleRecordSize);
                    if (reader_->CtListModules(&count, records.data()) == 0)
                        handled = AnswerComplete(request, records.data(),
                                                 std::min(count, kModuleRecords) * kModuleRecordSize);
                    break;
                }
                case 0x01: {
                    std::vector<BYTE> record(kReaderInfoSize, 0);
                    // The record starts with its own size, lowest byte first, written before the
                    // call.
                    PutLe32(record.data(), kReaderInfoSize);
                    if (reader_->CtGetReaderInfo(record.data()) == 0)
                        handled = AnswerComplete(request, record.data(), kReaderInfoSize);
                    break;
                }
                case 0x03:
                    reader_->CtShowAuth();
                    handled = AnswerComplete(request, nullptr, 0);
                    break;
                case 0x04: {
                    const WORD lenc = request.GetCommandLength();
                    // Five header bytes, four for the code and four for the output length make 13;
                    // the input follows them, so lenc - 13 cannot go below 0.
                    if (lenc < 13) {
                        handled = AnswerComplete(request, nullptr, 0, ERR_INVALID);
                        break;
                    }
                    const BYTE* command = request.GetCommand();
                    const DWORD code = Le32(command + 5);
                    // The output can never be larger than what the caller's buffer takes after the
                    // status, whatever the command asks for.
                    const DWORD room = request.GetBufferSize() >= 4 ? request.GetBufferSize() - 4u : 0u;
                    // With a buffer of 260 and 1000 bytes asked for, the room is 256 and the
                    // answer at most 4 + 256 = 260.
                    std::uint32_t outLength = std::min(Le32(command + 9), room);
                    std::vector<BYTE> answer(4 + static_cast<std::size_t>(outLength));
                    // The status of the call does not decide whether the request is handled: it
                    // becomes the first four bytes of the answer, lowest first, with the output
                    // behind it.
                    const DWORD status =
                        reader_->IfdIoControl(code, command + 13, lenc - 13u, answer.data() + 4, &outLength);
                    PutLe32(answer.data(), status);
                    handled = AnswerComplete(request, answer.data(), 4 + std::min<DWORD>(outLength, room));
                    break;
                }
            }
        }
    } else if (Is(request, 0xFF, 0xB1) && request.GetP1() == 0x00) {
        if (kind == 6 && reader_ != nullptr) {
            BYTE buffer[128] = {};
            std::uint32_t length = sizeof buffer;
            reader_->CtGetModulestoreInfo(buffer, &length);
            handled = AnswerComplete(request, buffer, std::min<std::uint32_t>(length, sizeof buffer));
        } else if (kind == 5) {
            // Kind 5 completes with an empty answer instead of leaving the command unhandled.
            handled = AnswerComplete(request, nullptr, 0);
        }
    } else if (reader.GetModelClass() != 6) {
        // For model class 6 a command that no branch above took stays unhandled instead of going
        // to the block protocol.
        handled = host_.BlockProtocolHandleCtRequest(request);
    }
    if (!handled) request.RestoreResponseLength();
    return handled;
}

// Lays the version into bytes 8 to 10 over the host's head, which must not be longer than the
// twelve bytes. When the version cannot be read, the block goes out with the head alone.
std::array<BYTE, 12> CPlatformReader::GetPlatformVersionBlock() {
    std::array<BYTE, 12> block{};
    const auto head = host_.VersionBlockHead();
    std::copy(head.begin(), head.end(), block.begin());
    if (reader_ != nullptr) {
        if (kind_ != 6) return block;
        std::uint32_t count = kModuleRecords;
        std::vector<BYTE> records(kModuleRecords * kModuleRecordSize);
        if (reader_->CtListModules(&count, records.data()) == 0) {
            for (std::uint32_t i = 0; i < std::min(count, kModuleRecords); ++i) {
                const BYTE* record = records.data() + i * kModuleRecordSize;
                // Only a record with the number 1 at byte 12 gives the version; should several
                // have it, the last one counts.
                if (Le32(record + 12) != 1) continue;
                block[8] = record[48];
                block[9] = record[49];
                block[10] = record[50];
            }
        }
        return block;
    }
    const BYTE command[5] = {0x20, 0x13, 0x00, 0x46, 0x00};
    BYTE answer[200] = {};
    BYTE dad = 1, sad = 2;
    WORD lenr = sizeof answer;
    signed char result = 0;
    // Byte 40 is read below, so at least 41 bytes are needed. It holds two numbers: 0x41 gives 4
    // for byte 8 and 1 for byte 9.
    if (TransmitRaw(dad, sad, command, sizeof command, answer, lenr, result) && lenr > 40) {
        block[10] = answer[39];
        block[8] = answer[40] >> 4;
        block[9] = answer[40] & 0x0F;
    }
    return block;
}

// Binds the library first, so that a missing one is told before the device is touched. The device
// is then opened and closed once, and only after that are kind_ and deviceName_ used for the
// update.
signed char CPlatformReader::UpdateFirmwareTpx(const FwValues& values) {
    Log("Firmwareupdate CCID - START");
    if (!BindTpxDll()) ThrowExceptionExt(kCodeNoLibrary, "padcore32");
    Log("Ermittle nun Ger\xE4tename");
    if (!host_.OpenDevice()) {
        Log("#FEHLER: Kein Ger\xE4te angeschlossen....");
        ThrowExceptionExt(kCodeWrongKind, "OpenDevice");
    }
    host_.CloseDevice();
    const DWORD kind = kind_;
    if (kind == 1 || kind == 2) {
        Log("#FEHLER: Oops, Ger\xE4t ist kein CCID!");
        ThrowExceptionExt(kCodeWrongKind, "kein CCID");
    }
    if (!IsPlatformKind(kind)) ThrowExceptionExt(kCodeWrongKind, "kind");
    Log("Ger\xE4t ist CCID, Update wird nun gestartet");
    // Bound again because ClosePlatformReader drops the library along with a handle; if it is
    // still loaded, this changes nothing.
    if (!BindTpxDll()) ThrowExceptionExt(kCodeNoLibrary, "padcore32");
    signed char result;
    // BindTpxDll accepts a library without this function, so its absence is found only here and
    // told by the result, not by an exception.
    if (kVppFirmwareUpdate_ != nullptr) {
        result = kVppFirmwareUpdate_(deviceName_.c_str(), values[0], values[1], values[2], values[3], values[4]);
        if (result != 0)
            Log("#FEHLER: Updatefunktion liefert #" + Num(result) + "#");
        else
            Log("Firmwareupdate OK!");
    } else {
        result = ERR_UPDATE_MISSING;
        Log("#FEHLER: Updatefunktion ist NULL");
    }
    Log("Firmwareupdate CCID - STOP (" + Num(result) + ")");
    return result;
}

// UpdateFirmwareTpx tells some failures by its result and others by throwing; callers of this
// method get a result for both.
signed char CPlatformReader::RunFirmwareUpdate(const FwValues& values) {
    // Every exception, the refused connection's (7) too, is -128 here: FwTPx has no -40.
    try {
        return UpdateFirmwareTpx(values);
    } catch (...) {
        return ERR_HTSI;
    }
}
