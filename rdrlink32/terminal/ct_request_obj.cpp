/*
 * Carries one terminal command from its raw bytes to a finished answer inside a fixed buffer. A
 * handler classifies the command or parses its data objects, appends answer bytes and sets a
 * status; FinishAnswer comes last and turns that status into the closing two bytes. The answer
 * length lives in the caller's own variable, or in the record for the library's own requests, and
 * the appending, finishing and logging methods all work from it and from the capacity saved at
 * construction.
 */
#include "rdrlink32/terminal/ct_request_obj.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "common/system/debug_output.h"
#include "platform/base/current_ids.h"
#include "common/cardaccess/pin_mask.h"
#include "rdrlink32/terminal/rdr_log.h"

namespace {

// Lies outside 0 to 255, so the wildcard can never be mistaken for a real command byte.
constexpr int kAny = -1;

// The four patterns are int rather than BYTE because they must also hold the negative kAny.
struct ClassRow {
    int cla, ins, p1, p2;
    int id;
};

// First match wins; CLA 0xFF and 0x80 share the HwReset row (see the two entries).
constexpr ClassRow kClassTable[] = {
    {0x20, 0x16, kAny, kAny, eCmd2016},
    {0x20, 0x17, kAny, kAny, eCmd2017},
    {0x00, 0xA4, kAny, kAny, eCmdSelectFile},
    {0x00, 0xB0, kAny, kAny, eCmdReadBinary},
    {0x00, 0xD0, kAny, kAny, eCmdWriteBinary},
    {0x00, 0x20, kAny, kAny, eCmdVerify},
    {0x20, 0x12, kAny, kAny, eCmdRequestIcc},
    {0x20, 0x11, 0x00, 0x01, eCmdResetCtHardware},
    {0x20, 0x10, kAny, 0x00, eCmdReset},
    {0x20, 0x10, kAny, 0x01, eCmdResetAtr},
    {0x20, 0x10, kAny, 0x02, eCmdResetHistory},
    {0x20, 0x13, 0x00, 0x47, eCmdPropGetAllVersions},
    {0x20, 0x13, kAny, kAny, eCmdGetStatus},
    {0x20, 0x14, kAny, kAny, eCmdDeactivate},
    {0x20, 0x15, kAny, kAny, eCmdEject},
    {0x20, 0x18, kAny, kAny, eCmdPerformVerification},
    {0x20, 0x19, kAny, kAny, eCmdModifyVerification},
    {0x20, 0x1F, kAny, kAny, eCmdReset1},
    {0x80, 0x60, kAny, kAny, eCmdSetInterfaceParameter},
    {0x80, 0x70, kAny, kAny, eCmdFreeze},
    {0x80, 0x71, kAny, kAny, eCmdWaitFreeze},
    {0xFF, 0x90, kAny, kAny, eCmdPropHwReset},
    {0x80, 0x90, kAny, kAny, eCmdPropHwReset},
    {0xFF, 0x80, 0x00, 0x00, eCmdPropGetCrcStatistic},
    {0xFF, 0x80, 0x01, 0x00, eCmdTest1},
    {0xFF, 0x80, 0x03, 0x00, eCmdTest2},
    {0xFF, 0x80, 0x04, 0x00, eCmdInternalInit},
    {0xFF, 0xA0, kAny, kAny, eCmdPropChangeSpeed},
    {0xFF, 0xA1, kAny, kAny, eCmdInternalClose},
    {0xFF, 0xFF, kAny, kAny, eCmdUnknownB},
    {0xFF, 0xFE, kAny, kAny, eCmdUnknownC},
    {0xFF, 0xB0, 0x01, kAny, ePropInternalInit},
    {0xFF, 0xB0, 0x02, kAny, ePropInternalClose},
    {0xFF, 0xB0, 0x03, kAny, ePropInternalSetupReaderDataObj},
    {0xFF, 0xB1, 0x00, kAny, eCmdPropFfB1},
};

bool Matches(int pattern, BYTE value) { return pattern == kAny || pattern == value; }

// One block of bytes in lines of 16: hex padded to 50, a blank, the bytes as characters. Masked
// bytes (from `maskFrom` up to `maskTo`) show as "**" and '*'.
void LogByteLines(CDebugOutput* channel, const char* firstPrefix, const BYTE* bytes, DWORD count,
                  DWORD maskFrom, DWORD maskTo = 0xFFFFFFFF) {
    if (channel == nullptr) return;
    // The second half of the condition lets an empty block through once, so that it still logs a
    // line with its prefix.
    for (DWORD start = 0; start < count || (start == 0 && count == 0); start += 16) {
        std::string hex, chars;
        for (DWORD i = start; i < count && i < start + 16; ++i) {
            if (i >= maskFrom && i < maskTo) {
                hex += "** ";
                chars += '*';
                continue;
            }
            // Two hex digits, a blank and the terminating zero.
            char pair[4];
            std::snprintf(pair, sizeof pair, "%02X ", bytes[i]);
            hex += pair;
            chars += (bytes[i] >= 0x20 && bytes[i] <= 0x7F) ? static_cast<char>(bytes[i]) : '.';
        }
        // A full line has 16 * 3 = 48 characters; padding to 50 keeps the character column aligned
        // on short lines too, e.g. 7 bytes give 21 characters and 29 blanks.
        hex.resize(50, ' ');
        LogLine(channel, std::string(start == 0 ? firstPrefix : "  ") + hex + " " + chars);
        if (count == 0) break;
    }
}

}  // namespace

// The record keeps pointers to the caller's variables, which must outlive it. A null command
// counts as length 0 and a null response as capacity 0, so later length checks cover both cases.
CCtRequestObj::CCtRequestObj(WORD ctn, BYTE& dad, BYTE& sad, WORD lenc, BYTE* command, WORD& lenr,
                             BYTE* response, signed char& result)
    : ctn_(ctn),
      dad_(&dad),
      sad_(&sad),
      lenc_(command != nullptr ? lenc : 0),
      command_(command),
      lenr_(&lenr),
      response_(response),
      result_(&result),
      bufferSize_(response != nullptr ? lenr : 0) {
    // The initializers have already saved the incoming value as the capacity; from here on `lenr`
    // counts answer bytes. Clearing it earlier would leave a capacity of 0.
    lenr = 0;
}

// Sizes are capped at 65535 before the cast, since 65536 would otherwise become 0. `answerBuffer`
// must not be resized while the record lives, because `response_` points into its storage.
CCtRequestObj::CCtRequestObj(WORD ctn, BYTE dad, const std::vector<BYTE>& command,
                             std::vector<BYTE>& answerBuffer)
    : ctn_(ctn),
      dad_(&ownDad_),
      sad_(&ownSad_),
      lenc_(static_cast<WORD>(std::min<std::size_t>(command.size(), std::numeric_limits<WORD>::max()))),
      command_(nullptr),
      lenr_(&ownLenr_),
      response_(answerBuffer.data()),
      result_(&ownResult_),
      bufferSize_(
          static_cast<WORD>(std::min<std::size_t>(answerBuffer.size(), std::numeric_limits<WORD>::max()))),
      ownCommand_(command.begin(), command.begin() + lenc_),
      ownDad_(dad) {
    // `ownCommand_` is declared after `command_` and so is built later; its storage can only be
    // pointed to once the initializers are done.
    command_ = ownCommand_.data();
}

int CCtRequestObj::ClassifyCommand() const {
    // A terminal command has at least CLA INS P1 P2; a shorter one is no known command.
    if (lenc_ < 4) return eCmdOther;
    // Narrow rows must stand before the wildcard rows they overlap: 20 13 00 47 stops at
    // eCmdPropGetAllVersions, while 20 13 00 46 fails there on P2 and goes on to eCmdGetStatus.
    for (const ClassRow& row : kClassTable) {
        if (Matches(row.cla, command_[0]) && Matches(row.ins, command_[1]) && Matches(row.p1, command_[2]) &&
            Matches(row.p2, command_[3]))
            return row.id;
    }
    return eCmdOther;
}

// Ids without a name here, such as eCmd2016, eCmdPropFfB1 and eCmdOther, give an empty string,
// never null.
const char* CCtRequestObj::CommandName(int id) {
    switch (id) {
        case eCmdSelectFile:
            return "SelectFile";
        case eCmdReadBinary:
            return "ReadBinary";
        case eCmdWriteBinary:
            return "WriteBinary";
        case eCmdVerify:
            return "Verify";
        case eCmdRequestIcc:
            return "RequestICC";
        case eCmdResetCtHardware:
            return "Reset CT Hardware";
        case eCmdReset:
            return "Reset";
        case eCmdResetAtr:
            return "Reset + ATR";
        case eCmdResetHistory:
            return "Reset + History";
        case eCmdPropGetAllVersions:
            return "Prop GetAllVersions";
        case eCmdGetStatus:
            return "GetStatus";
        case eCmdDeactivate:
            return "Deactivate";
        case eCmdEject:
            return "Eject";
        case eCmdPerformVerification:
            return "PerformVerification";
        case eCmdModifyVerification:
            return "ModifyVerfification";
        case eCmdReset1:
            return "Reset1";
        case eCmdSetInterfaceParameter:
            return "SetInterfaceParameter";
        case eCmdFreeze:
            return "Freeze";
        case eCmdWaitFreeze:
            return "WaitFreez";
        case eCmdPropHwReset:
            return "Prop HwReset";
        case eCmdPropGetCrcStatistic:
            return "Prop Get CRC Statistic";
        case eCmdTest1:
            return "Test1";
        case eCmdTest2:
            return "Test2";
        case eCmdInternalInit:
            return "Internal Init";
        case eCmdPropChangeSpeed:
            return "Prop ChangeSpeed";
        case eCmdInternalClose:
            return "Internal Close";
        case eCmdUnknownB:
            return "Unbekannt (B)";
        case eCmdUnknownC:
            return "Unbekannt (C)";
        case ePropInternalInit:
            return "ePropInternalInit";
        case ePropInternalClose:
            return "ePropInternalClose";
        case ePropInternalSetupReaderDataObj:
            return "ePropInternalSetupReaderDataObj";
        default:
            return "";
    }
}

// All or nothing: when the bytes do not fit, neither the buffer nor the length changes, which
// FinishAnswer relies on for its fallback.
BOOL CCtRequestObj::AppendAnswer(const BYTE* bytes, DWORD count) {
    const DWORD length = *lenr_;
    if (response_ == nullptr || static_cast<DWORD>(bufferSize_) < length + count) return FALSE;
    // memmove allows `bytes` to lie within the response buffer itself; with a count of 0 the
    // pointer is not used.
    if (count > 0) std::memmove(response_ + length, bytes, count);
    *lenr_ = static_cast<WORD>(length + count);
    return TRUE;
}

void CCtRequestObj::SetAnswer(const BYTE* bytes, DWORD count) {
    *lenr_ = 0;
    // AppendAnswer refuses a block that is too long as a whole, so the cut has to happen first:
    // 300 bytes for a buffer of 256 leave the first 256.
    DWORD fitting = std::min<DWORD>(count, bufferSize_);
    AppendAnswer(bytes, fitting);
}

WORD CCtRequestObj::GetAnswerStatus() const {
    // The length variable can belong to the caller and be changed outside the record, so it is
    // capped before it serves as an index.
    const WORD length = std::min(*lenr_, bufferSize_);
    if (response_ == nullptr || length < 2) return 0xFFFF;
    return static_cast<WORD>(response_[length - 2] * 256 + response_[length - 1]);
}

// Walks the objects one after another. For P3 = 9 and 80 01 1E, 50 02 48 69, F0 00 the offset goes
// 3, 7, 9 and the result is TRUE with three objects. On FALSE the objects parsed before the stop
// remain available.
BOOL CCtRequestObj::ParseDataObjects() {
    objectCount_ = 0;
    nextObject_ = 0;
    // Without P3 there is nothing to parse, and the check also keeps `lenc_ - 5u` from wrapping.
    if (lenc_ < 5) return FALSE;
    const DWORD span = std::min<DWORD>(command_[4], lenc_ - 5u);
    DWORD offset = 0;
    while (offset < span && objectCount_ < kMaxDataObjects) {
        CCtTLV& object = objects_[objectCount_];
        if (!object.Parse(command_ + 5 + offset, span - offset)) return FALSE;
        offset += object.Size();
        ++objectCount_;
    }
    // Compared with P3 itself, not with `span`: a command shorter than P3 promises fails even if
    // its objects end neatly. So do ten 2-byte objects, where the walk stops after nine at offset
    // 18 of 20.
    return offset == command_[4] ? TRUE : FALSE;
}

const CCtTLV* CCtRequestObj::FirstDataObject() {
    nextObject_ = 0;
    return NextDataObject();
}

// Shares one cursor with FirstDataObject, so two walks cannot be nested. The pointers lead into
// the record's own array, which the next ParseDataObjects fills anew.
const CCtTLV* CCtRequestObj::NextDataObject() {
    if (nextObject_ >= objectCount_) return nullptr;
    return &objects_[nextObject_++];
}

// Leaves the walk's cursor alone; of several objects with the same tag the first one is returned.
const CCtTLV* CCtRequestObj::FindDataObject(BYTE tag) const {
    for (int i = 0; i < objectCount_; ++i) {
        if (objects_[i].GetTag() == tag) return &objects_[i];
    }
    return nullptr;
}

// Call it once per request: a second call with a status word would append that word again and swap
// the addresses back.
void CCtRequestObj::FinishAnswer() {
    // Both markers leave the addresses alone as well; after CompleteExchange they are already
    // those the answer came with.
    if (status_ == kStatusNone || status_ == kStatusComplete) return;
    const BYTE sw[2] = {static_cast<BYTE>(status_ >> 8), static_cast<BYTE>(status_)};
    if (!AppendAnswer(sw, 2)) {
        // With 9 bytes in a buffer of 10 the status does not fit behind them: it takes the last
        // two places, the ninth byte is lost and the length becomes 10.
        if (bufferSize_ >= 2 && response_ != nullptr) {
            response_[bufferSize_ - 2] = sw[0];
            response_[bufferSize_ - 1] = sw[1];
            *lenr_ = bufferSize_;
        } else {
            // No room for a status word at all: an empty answer, nothing outside the buffer.
            *lenr_ = 0;
        }
    }
    std::swap(*dad_, *sad_);
}

void CCtRequestObj::LogRequest(CDebugOutput* channel) const {
    if (!Logs(channel)) return;
    char line[160];
    // The `lenr` shown is the saved capacity, because the length variable itself was set to 0 at
    // construction.
    std::snprintf(line, sizeof line, "(thread=%d, ctn=%d, dad=%d, sad= %d, lenr=%d lenc=%d)",
                  static_cast<int>(GetCurrentThreadId()), ctn_, *dad_, *sad_, bufferSize_, lenc_);
    LogLine(channel, line);
    LogByteLines(channel, "< ", command_, lenc_, MaskedFrom(command_, lenc_));
}

// For a secret answer everything before the last two bytes is masked, so 53 45 43 90 00 shows as
// ** ** ** 90 00. Answers of up to two bytes take the other branch, where masking starts at the
// end and hides nothing; this also keeps `length - 2u` from wrapping.
void CCtRequestObj::LogAnswer(CDebugOutput* channel, DWORD elapsedMs) const {
    if (!Logs(channel)) return;
    const WORD length = std::min(*lenr_, bufferSize_);
    // A deciphered answer is the plaintext: only its status word shows.
    if (AnswersSecret(command_, lenc_) && length > 2)
        LogByteLines(channel, "> ", response_, length, 0, length - 2u);
    else
        LogByteLines(channel, "> ", response_, length, length);
    char line[160];
    std::snprintf(line, sizeof line, "Antwort: %d ms (thread= %d, ctn=%d, dad=%d, sad= %d, lenr=%d)",
                  static_cast<int>(elapsedMs), static_cast<int>(GetCurrentThreadId()), ctn_, *dad_, *sad_,
                  length);
    LogLine(channel, line);
}

std::string CCtRequestObj::GetCommandHex() const { return MaskedCommandHex(command_, lenc_); }

std::string CCtRequestObj::GetAnswerHex() const { return HexBytes(response_, std::min(*lenr_, bufferSize_)); }
