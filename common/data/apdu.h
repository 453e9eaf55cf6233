// APDU bytes with their CT-API addresses: CApdu (destination and source, 14 until set),
// CApduCommand (from the host, source 2) and CApduResponse (a 2048-byte answer buffer that is
// prepared again only after its length was handed out). Not the exchange itself.
#pragma once

#include "common/data/mem_block.h"

class CApdu : public CMemBlock {
public:
    static constexpr DWORD kUnsetAddress = 14;
    static constexpr DWORD kHostAddress = 2;

    CApdu() = default;
    explicit CApdu(const char* hexText) : CMemBlock(hexText) {}

    DWORD m_nDad = kUnsetAddress;  // destination address
    DWORD m_nSad = kUnsetAddress;  // source address

    BYTE GetSW1() const;  // second-last byte; 0 when shorter than 2 bytes
    BYTE GetSW2() const;  // last byte; 0 when shorter than 2 bytes
    WORD GetSW() const;   // SW1 * 256 + SW2; 0 when shorter than 2 bytes
    BOOL StripStatusWord();
};

class CApduCommand : public CApdu {
public:
    CApduCommand(DWORD destination, const char* hexText) : CApdu(hexText) {
        m_nDad = destination;
        m_nSad = kHostAddress;
    }
};

class CApduResponse : public CApdu {
public:
    static constexpr DWORD kDefaultSize = 2048;

    CApduResponse() { Reset(); }

    // Clears the ready mark: whoever holds the address may write any length back.
    DWORD* GetLengthPtr() override;
    void Reset();    // default size, every byte 0, ready
    void Prepare();  // Reset unless still ready
    BOOL IsReady() const { return m_bReady; }

    DWORD m_nDefaultSize = kDefaultSize;

private:
    BOOL m_bReady = FALSE;
};
