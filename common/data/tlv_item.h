// CTlvItem: one decoded TLV item (tag, value block, header length) with typed views of its value.
// Encoding and search live in the list (tlv_list.h).
#pragma once

#include <cstdint>
#include <string>

#include "common/data/mem_block.h"
#include "platform/base/win_types.h"

class CTlvList;

class CTlvItem {
public:
    CTlvItem() = default;
    CTlvItem(BYTE tag, const CMemBlock& value);
    CTlvItem(BYTE tag, const CTlvList& nested);
    CTlvItem(BYTE tag, BYTE value);   // one byte
    CTlvItem(BYTE tag, DWORD value);  // four bytes, most significant first
    CTlvItem(BYTE tag, int value);    // four bytes, least significant first
    CTlvItem(BYTE tag, DWORD count, const BYTE* bytes);
    CTlvItem(BYTE tag, const char* text);  // the characters without terminator

    void Set(BYTE tag, DWORD length, const BYTE* bytes);
    void SetInt(BYTE tag, int value);
    void SetQword(BYTE tag, std::uint64_t value);
    void SetText(BYTE tag, const char* text);
    void SetNested(BYTE tag, const CTlvList& list);
    void Assign(const CTlvItem& item);

    BYTE GetTag() const { return m_nTag; }
    WORD GetHeaderLength() const { return m_nHeaderLength; }
    const CMemBlock& GetValue() const { return m_value; }
    CMemBlock& GetValue() { return m_value; }
    const BYTE* GetData() const { return m_value.GetBytes(); }
    DWORD GetLength() const { return m_value.GetLength(); }

    BYTE GetAt(DWORD index) const;   // 0xFF outside the value
    BYTE GetByte() const;            // 0xFF unless exactly one byte
    WORD GetWord() const;            // little-endian; 0xFFFF unless exactly two bytes
    DWORD GetDword() const;          // little-endian; 0xFFFFFFFF unless exactly four bytes
    DWORD GetDwordBE() const;        // big-endian; 0xFFFFFFFF unless exactly four bytes
    std::uint64_t GetQword() const;  // eight bytes little-endian, or four widened; else all bits set
    // The value as text (up to its first zero byte). The item is left as it is.
    std::string GetText() const;
    DWORD CopyValue(BYTE* buffer, DWORD size) const;
    DWORD CopyText(char* buffer, DWORD size) const;
    std::string GetHexText() const;

private:
    friend class CTlvList;

    BYTE m_nTag = 0;
    CMemBlock m_value;
    WORD m_nHeaderLength = 0;
};
