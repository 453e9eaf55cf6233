// CMemBlockCrypt: a byte block that encrypts and decrypts itself with AES-128 block by block (ECB,
// no padding) and gives its SHA-1 digest; and CalcCrc16, the CRC-16/XMODEM of a byte range.
// Padding and the true length are the caller's business.
#pragma once

#include <cstddef>

#include "common/data/mem_block.h"

class CMemBlockCrypt : public CMemBlock {
public:
    static constexpr DWORD kKeyLength = 16;
    static constexpr DWORD kBlockLength = 16;

    CMemBlockCrypt() = default;
    explicit CMemBlockCrypt(const char* hexText) : CMemBlock(hexText) {}
    CMemBlockCrypt(const BYTE* bytes, DWORD count) : CMemBlock(bytes, count) {}

    // 0 and the block unchanged when its length is not a multiple of 16 or the key is not 16 bytes.
    BOOL Encrypt(const CMemBlock& key);
    BOOL Decrypt(const CMemBlock& key);
    CMemBlock GetSha1() const;
};

// Polynomial 0x1021 most significant bit first, start value 0, no reflection, no final XOR.
WORD CalcCrc16(const BYTE* bytes, std::size_t count);
