/*
 * Lays out a zeroed block, puts fixed dwords and a version record into it, closes it with a CRC-16
 * and saves it. Fields from byte 12 on have to be in place before the CRC is taken, or the two
 * would disagree.
 */
#include "devcenter/updates/modstore/module_store_info_file.h"

#include "common/data/mem_block_crypt.h"
#include "devcenter/updates/modstore/module_store_record.h"

namespace {

constexpr DWORD kRecordOffset = 56;
constexpr DWORD kCrcStart = 12;
constexpr DWORD kCrcEnd = 256;

// Low byte first whatever the host's order: 256 becomes 00 01 00 00.
void PutDword(CMemBlock& block, DWORD offset, DWORD value) {
    for (DWORD i = 0; i < 4; ++i) block.SetAt(offset + i, static_cast<BYTE>(value >> (8 * i)));
}

}  // namespace

CMemBlock BuildModuleStoreInfoBlock(const CSuVersion& version, DWORD structId) {
    CMemBlock block(kModuleStoreInfoBlockSize);
    block.SetLength(kModuleStoreInfoBlockSize);
    block.Fill(0);
    PutDword(block, 0, 256);
    PutDword(block, 12, 0x1077AA01);
    PutDword(block, 16, 1);
    PutDword(block, 20, 2);
    const auto record = ModuleStoreRecord::FromVersion(version, structId, 0).ToBytes();
    for (DWORD i = 0; i < record.size(); ++i) block.SetAt(kRecordOffset + i, record[i]);
    // Covers 244 bytes, leaving out the first 12 and the CRC's own two.
    const WORD crc = CalcCrc16(block.GetData(kCrcStart), kCrcEnd - kCrcStart);
    block.SetAt(256, static_cast<BYTE>(crc & 0xFF));
    block.SetAt(257, static_cast<BYTE>(crc >> 8));
    return block;
}

BOOL CreateModuleStoreInfoFile(const CSuVersion& version, DWORD structId, const std::string& path) {
    // The whole file is the block: bytes of a longer earlier file would follow the CRC unchecked.
    return BuildModuleStoreInfoBlock(version, structId).SaveToFile(path);
}
