/*
 * Status bytes are read from the end of the block, and the response buffer is reset lazily:
 * handing out its length pointer clears the ready mark, and the next Prepare then restores size
 * and contents.
 */
#include "common/data/apdu.h"

BYTE CApdu::GetSW1() const { return GetLength() >= 2 ? GetAt(GetLength() - 2) : 0; }

BYTE CApdu::GetSW2() const { return GetLength() >= 2 ? GetAt(GetLength() - 1) : 0; }

WORD CApdu::GetSW() const { return static_cast<WORD>(GetSW1() * 256 + GetSW2()); }

BOOL CApdu::StripStatusWord() {
    if (GetLength() < 2) return FALSE;
    SetLength(GetLength() - 2);
    return TRUE;
}

DWORD* CApduResponse::GetLengthPtr() {
    m_bReady = FALSE;
    return CApdu::GetLengthPtr();
}

void CApduResponse::Reset() {
    SetLength(m_nDefaultSize);
    Fill(0);
    m_bReady = TRUE;
}

void CApduResponse::Prepare() {
    if (!m_bReady) Reset();
}
