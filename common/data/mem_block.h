// CMemBlock: the suite's owning byte buffer (card commands and answers, registry and XML byte
// values, file contents, cipher input) with HexByteText, file, compare, slice and append
// operations. Not a general container: growth is by a fixed slack, and secrets are wiped on request.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/data/file_exception.h"
#include "common/data/hex_text.h"
#include "platform/base/win_types.h"

class CMemBlock {
public:
    static constexpr DWORD kDefaultCapacity = 100;
    static constexpr DWORD kGrowthSlack = 10;

    CMemBlock();                                      // capacity 100
    explicit CMemBlock(DWORD capacity);               // capacity n
    explicit CMemBlock(const char* hexText);          // HexByteText, as SetHexString
    CMemBlock(const BYTE* bytes, DWORD count);        // a copy of the bytes
    CMemBlock(const CMemBlock& other);                // capacity = the other's length
    explicit CMemBlock(std::u16string_view hexBstr);  // capacity 255, then AssignHexBstr
    virtual ~CMemBlock();

    // The length word, for interfaces that write a byte count back. A count above the capacity is
    // never trusted: every operation uses at most the capacity.
    virtual DWORD* GetLengthPtr();
    virtual DWORD* GetLengthRef();

    DWORD GetLength() const { return Used(); }
    DWORD GetCapacity() const { return m_nCapacity; }
    // The byte at the offset; null when the offset lies beyond the capacity.
    BYTE* GetData(DWORD offset = 0);
    const BYTE* GetData(DWORD offset = 0) const;
    BYTE* GetBytes() { return m_pData.get(); }
    const BYTE* GetBytes() const { return m_pData.get(); }

    BYTE GetAt(DWORD index) const;  // 0 at or beyond the length
    BYTE operator[](DWORD index) const { return GetAt(index); }
    BOOL SetAt(DWORD index, BYTE value);
    BOOL XorAt(DWORD index, BYTE value);

    BOOL SetData(const BYTE* bytes, DWORD count);
    BOOL SetLength(DWORD length);
    void Resize(DWORD capacity);
    void Fill(BYTE value);

    BOOL Append(const CMemBlock& other);
    CMemBlock& operator+=(const CMemBlock& other);
    BOOL AppendBytes(const BYTE* bytes, DWORD count);
    BOOL AppendByte(BYTE value);
    DWORD AppendWord(WORD value);    // low byte first; the new length
    DWORD AppendDword(DWORD value);  // low byte first; the new length
    DWORD AppendText(const char* text);
    BOOL AppendHex(const char* hexText);
    BOOL PadTo(DWORD length, BYTE fill);
    DWORD PadToMultiple(DWORD blockSize, BYTE fill);  // the number of bytes added
    static constexpr DWORD kAll = 0xFFFFFFFF;
    DWORD CopyTo(BYTE* buffer, DWORD size) const;  // size kAll: every byte

    CMemBlock Left(DWORD count) const;
    CMemBlock Right(DWORD count) const;
    CMemBlock Mid(DWORD start, DWORD count = kAll) const;

    BOOL IsEqual(const CMemBlock& other) const;
    bool operator==(const CMemBlock& other) const { return IsEqual(other) != 0; }
    bool operator!=(const CMemBlock& other) const { return IsEqual(other) == 0; }
    BOOL EqualsHex(const char* hexText) const;

    CMemBlock& operator=(const CMemBlock& other);
    CMemBlock& AssignHex(const char* hexText);
    CMemBlock& AssignHexBstr(std::u16string_view hexBstr);

    void SetWipeOnFree() { m_bWipe = TRUE; }
    BOOL GetWipeOnFree() const { return m_bWipe; }

    BYTE GetXorChecksum() const;
    WORD GetFirstWord() const;  // bytes 0 and 1 big-endian; 0 when shorter
    DWORD StripLeading(BYTE value);
    DWORD ReplaceBytes(const CMemBlock& from, const CMemBlock& to);
    BOOL GetBit(DWORD bit) const;
    BOOL SetBit(DWORD bit, BOOL on);

    void ToHexString(std::string& text, DWORD maxBytes, BOOL runs) const;
    std::string GetHexText() const;     // at most 4096 bytes, no runs
    std::u16string GetHexBstr() const;  // at most 2048 bytes, no runs
    // At most maxBytes bytes, what the caller can use: FALSE (with the bytes that fit) for a text
    // that holds more, so a short text cannot expand into a huge block.
    BOOL SetHexString(std::string_view hexText, DWORD maxBytes = kMaxHexRunBytes);
    BOOL SetHexDigits(std::string_view hexText);
    std::string ToString() const;  // up to the first zero byte
    std::string GetNibbleText() const;
    void SetBase32Text(std::string_view text);
    std::string GetBase32Text() const;

    // Windows paths. A fixed size above 0 first pads the block with zeros or cuts it. Writing at
    // offset 0 replaces the whole file; at another offset the bytes are written in place.
    BOOL SaveToFile(const std::string& path, CFileException* error = nullptr, DWORD offset = 0,
                    DWORD fixedSize = 0);
    // Reads `size` bytes (kAll: the rest of the file) from the offset. A file that is shorter than
    // asked for, or an offset beyond its end, is a failure and leaves the block unchanged.
    BOOL LoadFromFile(const std::string& path, CFileException* error = nullptr, DWORD offset = 0,
                      DWORD size = kAll);

private:
    DWORD Used() const { return m_nLength <= m_nCapacity ? m_nLength : m_nCapacity; }
    void Reallocate(DWORD capacity);
    void EnsureCapacity(DWORD needed, DWORD newCapacity);

    DWORD m_nLength = 0;
    std::unique_ptr<BYTE[]> m_pData;
    DWORD m_nCapacity = 0;
    BOOL m_bWipe = FALSE;
};
