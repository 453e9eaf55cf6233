/*
 * Adds AES, SHA-1 and a table-driven CRC-16 to the byte block. Encrypt and Decrypt share one
 * template that checks the lengths and then works in place on the block's own array, so the length
 * never changes.
 */
#include "common/data/mem_block_crypt.h"

#include <cryptopp/aes.h>
#include <cryptopp/sha.h>

#include <array>

namespace {

template <typename Transformation>
BOOL TransformBlocks(CMemBlock& block, const CMemBlock& key) {
    // Both checks come before any byte is touched, so a refusal leaves the block unchanged. An
    // empty block passes and succeeds.
    if (block.GetLength() % CMemBlockCrypt::kBlockLength != 0 ||
        key.GetLength() != CMemBlockCrypt::kKeyLength)
        return FALSE;
    Transformation cipher;
    cipher.SetKey(key.GetBytes(), CMemBlockCrypt::kKeyLength);
    BYTE* data = block.GetBytes();
    for (DWORD offset = 0; offset < block.GetLength(); offset += CMemBlockCrypt::kBlockLength)
        cipher.ProcessBlock(data + offset);
    return TRUE;
}

// Entry i is the CRC of the single byte i, built at compile time. For i = 1, seven shifts give
// 0x8000 and the eighth gives 0x1021.
constexpr std::array<WORD, 256> MakeCrc16Table() {
    std::array<WORD, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        WORD crc = static_cast<WORD>(i << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<WORD>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        table[i] = crc;
    }
    return table;
}

constexpr std::array<WORD, 256> kCrc16Table = MakeCrc16Table();

}  // namespace

BOOL CMemBlockCrypt::Encrypt(const CMemBlock& key) {
    return TransformBlocks<CryptoPP::AES::Encryption>(*this, key);
}

BOOL CMemBlockCrypt::Decrypt(const CMemBlock& key) {
    return TransformBlocks<CryptoPP::AES::Decryption>(*this, key);
}

// Covers the length, not the capacity, and returns 20 bytes.
CMemBlock CMemBlockCrypt::GetSha1() const {
    BYTE digest[CryptoPP::SHA1::DIGESTSIZE];
    CryptoPP::SHA1().CalculateDigest(digest, GetBytes(), GetLength());
    return CMemBlock(digest, sizeof digest);
}

// Null or empty input gives 0. The high byte of the CRC, combined with the next byte, selects the
// table entry.
WORD CalcCrc16(const BYTE* bytes, std::size_t count) {
    WORD crc = 0;
    if (bytes == nullptr) return crc;
    for (std::size_t i = 0; i < count; ++i)
        crc = static_cast<WORD>((crc << 8) ^ kCrc16Table[((crc >> 8) ^ bytes[i]) & 0xFF]);
    return crc;
}
