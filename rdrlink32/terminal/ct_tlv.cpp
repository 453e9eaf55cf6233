/*
 * Reads one card-terminal data object out of a command and builds the objects that go into an
 * answer. Parse only records a pointer into the caller's bytes, while the output objects own their
 * value: Fill puts it in, Refresh may renew it, Encode adds tag and length, and WriteTo passes the
 * result to the request. The card status object gets its value from the reader, so encoding it
 * does I/O.
 */
#include "rdrlink32/terminal/ct_tlv.h"

#include <string>

#include "rdrlink32/terminal/ct_file_system.h"
#include "rdrlink32/terminal/ct_request_obj.h"
#include "rdrlink32/terminal/rdr_log.h"

namespace {

// GET STATUS of the terminal's ICC status.
constexpr BYTE kGetIccStatus[] = {0x20, 0x13, 0x00, 0x80, 0x00};
constexpr WORD kGetStatusRoom = 1000;
constexpr BYTE kStatusTail = 0x89;

}  // namespace

// The fields are cleared first, so a failed parse on a reused object leaves nothing of the
// previous one.
BOOL CCtTLV::Parse(const BYTE* bytes, DWORD available) {
    tag_ = 0;
    length_ = 0;
    value_ = nullptr;
    if (bytes == nullptr || available < 2) return FALSE;
    DWORD length = bytes[1];
    DWORD header = 2;
    if (bytes[1] == 0xFF) {
        if (available < 4) return FALSE;
        length = bytes[2] * 256u + bytes[3];
        header = 4;
    }
    // Cannot wrap, as available is at least header here. With 50 FF 01 2C the length is 1 * 256 +
    // 44 = 300 and the header 4, so 304 bytes must be available.
    if (length > available - header) return FALSE;
    tag_ = bytes[0];
    length_ = length;
    value_ = bytes + header;
    return TRUE;
}

void CCtTLVOut::SetValue(const BYTE* bytes, DWORD count) {
    value_.assign(bytes, bytes + count);
    // A flag rather than the value's size, so that an empty value counts as filled too.
    filled_ = true;
}

void CCtTLVOut::Reset() {
    value_.clear();
    filled_ = false;
}

DWORD CCtTLVOut::Size() {
    if (!filled_) Fill();
    return CCtTLV::EncodedSize(static_cast<DWORD>(value_.size()));
}

std::vector<BYTE> CCtTLVOut::Encode() {
    if (!filled_) Fill();
    Refresh();
    // Taken only after Refresh, which may change the value's size.
    const DWORD length = static_cast<DWORD>(value_.size());
    std::vector<BYTE> bytes;
    bytes.reserve(CCtTLV::EncodedSize(length));
    bytes.push_back(GetTag());
    // 255 cannot stand in the single byte because 0xFF there announces the two-byte length; the
    // bound must match EncodedSize.
    if (length > 254) {
        bytes.push_back(0xFF);
        bytes.push_back(static_cast<BYTE>(length >> 8));
        bytes.push_back(static_cast<BYTE>(length));
    } else {
        bytes.push_back(static_cast<BYTE>(length));
    }
    bytes.insert(bytes.end(), value_.begin(), value_.end());
    return bytes;
}

BOOL CCtTLVOut::WriteTo(CCtRequestObj& request) {
    Size();
    std::vector<BYTE> bytes = Encode();
    return request.AppendAnswer(bytes.data(), static_cast<DWORD>(bytes.size()));
}

void CCtTLVInteger::Fill() {
    WORD value = GetValue();
    SetValue({static_cast<BYTE>(value >> 8), static_cast<BYTE>(value)});
}

void CCtTLV01::Fill() {
    CCtReaderAccess* reader = FileSystem() != nullptr ? FileSystem()->GetOwnerReader() : nullptr;
    std::string tag = reader != nullptr ? reader->GetReaderTag() : std::string();
    SetValue(reinterpret_cast<const BYTE*>(tag.data()), static_cast<DWORD>(tag.size()));
}

void CCtTLV21::Fill() {
    Reset();
    CCtFileSystem* fileSystem = FileSystem();
    CCtReaderAccess* reader = fileSystem != nullptr ? fileSystem->GetOwnerReader() : nullptr;
    CDebugOutput* channel = fileSystem != nullptr ? fileSystem->GetChannel() : nullptr;
    std::vector<BYTE> answer(kGetStatusRoom);
    WORD length = kGetStatusRoom;
    signed char result = -128;
    if (reader != nullptr)
        result = reader->TransmitRaw(1, 2, kGetIccStatus, sizeof kGetIccStatus, answer.data(), length);
    // An answer needs at least one byte ahead of the two-byte status word. The upper bound keeps
    // the hex dump and the scan inside the buffer.
    if (reader == nullptr || result != 0 || length < 3 || length > kGetStatusRoom) {
        LogLine(channel, "#Fehler I/O OK: " + std::to_string(result) + " RspLen: " + std::to_string(length));
        SetValue({kStatusTail});
        return;
    }
    LogLine(channel, "Antwort auf GetStatus () <" + HexBytes(answer.data(), length) + ">");
    // The status word at the end is no status byte.
    for (WORD i = 0; i + 2 < length; ++i) {
        // The first byte that is 00, 03 or 05 decides. In 80 01 05 90 00 the scan covers indexes 0
        // to 2, passes 80 and 01, and 05 gives the value 01 89.
        if (answer[i] == 0x00) {
            LogLine(channel, "---> CCtTLV21: Karte NICHT eingef\xFChrt");
            SetValue({0x00, kStatusTail});
            return;
        }
        if (answer[i] == 0x03 || answer[i] == 0x05) {
            LogLine(channel, "---> CCtTLV21: Karte eingef\xFChrt");
            SetValue({0x01, kStatusTail});
            return;
        }
    }
    LogLine(channel, "#Fehler: Status f\xFCr Card Status NICHT gefunden.");
    LogLine(channel, "#Fehler: Card Status wird auf <Nicht eingef\xFChrt> gesetzt.");
    SetValue({0x00, kStatusTail});
}
