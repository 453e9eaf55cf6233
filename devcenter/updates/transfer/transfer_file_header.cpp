/*
 * Turns the little-endian bytes of a transfer file into header and entry records and computes the
 * check value of plain data. Both Parse methods read at fixed offsets through the same small
 * helpers, so the layout lives in those numbers alone. The header takes short or null input, while
 * an entry needs its full 288 bytes. Neither judges the values it reads.
 */
#include "devcenter/updates/transfer/transfer_file_header.h"

#include <cryptopp/crc.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/base/clock.h"

namespace {

// Each byte is widened before its shift, because a byte of 0x80 or more shifted by 24 as an int
// would reach the sign bit. Bytes 22 04 00 00 give 0x422, which is 1058.
DWORD Dword(const BYTE* p) {
    return static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 | static_cast<DWORD>(p[2]) << 16 |
           static_cast<DWORD>(p[3]) << 24;
}

WORD Word(const BYTE* p) { return static_cast<WORD>(p[0] | p[1] << 8); }

// A zero-terminated text field; a field without a zero ends at its end.
std::string Text(const BYTE* p, std::size_t width) {
    const BYTE* end = std::find(p, p + width, BYTE{0});
    return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p));
}

}  // namespace

CTransferFileHeader::CTransferFileHeader() {
    m_magic = kTransferFileMagic;
    m_nHeaderSize = static_cast<WORD>(kTransferFileHeaderSize);
    m_nVersionMajor = 1;
    m_nVersionMinor = 0;
    m_nEntryTableOffset = static_cast<DWORD>(kTransferFileHeaderSize);
    m_nCreationTime = static_cast<DWORD>(
        std::chrono::duration_cast<std::chrono::seconds>(platform::GetClock().Now().time_since_epoch())
            .count());
}

void CTransferFileHeader::Parse(const BYTE* bytes, std::size_t count) {
    std::array<BYTE, kTransferFileHeaderSize> d{};
    if (bytes != nullptr) std::memcpy(d.data(), bytes, std::min(count, d.size()));
    std::copy_n(d.begin(), 4, m_magic.begin());
    m_nHeaderSize = Word(&d[4]);
    m_nVersionMajor = d[6];
    m_nVersionMinor = d[7];
    m_nAlgorithm = Dword(&d[8]);
    m_nClass = Dword(&d[12]);
    m_nType = Dword(&d[16]);
    m_nEntryCount = Word(&d[20]);
    m_nEntryTableOffset = Dword(&d[22]);
    m_nCreationTime = Dword(&d[26]);
    m_strAuthor = Text(&d[30], 32);
    m_strTitle = Text(&d[62], 64);
    m_strDescription = Text(&d[126], kTransferFileHeaderSize - 126);
}

void CTransferFileEntry::Parse(const BYTE* bytes) {
    std::copy_n(bytes, 4, m_attributes.begin());
    // Bytes 4 to 7 are not kept. The name fills 8 to 263, so the data offset follows at 264.
    m_strName = Text(bytes + 8, kTransferFileNameSize);
    m_nDataOffset = Dword(bytes + 264);
    m_nDataSize = Dword(bytes + 268);
    std::copy_n(bytes + 272, 4, m_checkValue.begin());
    m_nTime1 = Dword(bytes + 276);
    m_nTime2 = Dword(bytes + 280);
    m_nTime3 = Dword(bytes + 284);
}

std::array<BYTE, 4> TransferFileCheckValue(const BYTE* data, std::size_t count) {
    CryptoPP::CRC32 crc;
    crc.Update(data, count);
    std::array<BYTE, 4> digest{};
    crc.Final(digest.data());  // the standard CRC-32, least significant byte first
    // Undoes the inversion that Final applies. For the text "123456789" Final gives 26 39 F4 CB
    // and the result is D9 C6 0B 34.
    for (BYTE& b : digest) b = static_cast<BYTE>(~b);
    return digest;
}
