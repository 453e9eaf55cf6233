// The records of a transfer file: the 1058-byte descriptor at the start of the image and the
// 288-byte entries of its entry table, read from little-endian bytes. Reading only: transfer files
// are made outside the suite, so nothing here writes them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/base/win_types.h"

inline constexpr std::size_t kTransferFileHeaderSize = 1058;
inline constexpr std::size_t kTransferFileEntrySize = 288;
inline constexpr std::size_t kTransferFileNameSize = 256;
inline constexpr std::array<BYTE, 4> kTransferFileMagic = {0x98, 0xA0, 0x09, 0x25};
// The byte at offset 3 of a compressed file, in place of the magic's last byte.
inline constexpr BYTE kTransferFileCompressedMark = 0xD5;

class CTransferFileHeader {
public:
    // All zero, then the magic, size 1058, version 1.0, entry table at 1058, created now.
    CTransferFileHeader();

    // Fills the fields from the descriptor bytes; bytes missing at the end count as zero.
    void Parse(const BYTE* bytes, std::size_t count);

    std::array<BYTE, 4> m_magic{};
    WORD m_nHeaderSize = 0;
    BYTE m_nVersionMajor = 0;
    BYTE m_nVersionMinor = 0;
    DWORD m_nAlgorithm = 0;
    DWORD m_nClass = 0;
    DWORD m_nType = 0;
    WORD m_nEntryCount = 0;
    DWORD m_nEntryTableOffset = 0;
    DWORD m_nCreationTime = 0;
    std::string m_strAuthor;
    std::string m_strTitle;
    std::string m_strDescription;
};

struct CTransferFileEntry {
    std::array<BYTE, 4> m_attributes{};
    std::string m_strName;  // up to its first zero byte, at most 256 characters
    DWORD m_nDataOffset = 0;
    DWORD m_nDataSize = 0;
    std::array<BYTE, 4> m_checkValue{};
    DWORD m_nTime1 = 0;
    DWORD m_nTime2 = 0;
    DWORD m_nTime3 = 0;

    // Reads one entry from exactly kTransferFileEntrySize bytes.
    void Parse(const BYTE* bytes);
};

// The stored data check value of plain data: the CRC-32 register without its final inversion,
// least significant byte first.
std::array<BYTE, 4> TransferFileCheckValue(const BYTE* data, std::size_t count);
