/*
 * Builds a tagged value from bytes, numbers, text or a nested list and reads it back in typed
 * form. The value is held as raw bytes in a block, so a reader must know the width and byte order
 * that the writer used. Numeric getters check the exact length and return all bits set on a
 * mismatch, which a stored value of all ones also gives. The setters leave the header length
 * alone; it is filled in by the list's search.
 */
#include "common/data/tlv_item.h"

#include <algorithm>
#include <cstring>

#include "common/data/tlv_list.h"

CTlvItem::CTlvItem(BYTE tag, const CMemBlock& value) : m_nTag(tag), m_value(value) {}

CTlvItem::CTlvItem(BYTE tag, const CTlvList& nested) { SetNested(tag, nested); }

CTlvItem::CTlvItem(BYTE tag, BYTE value) : m_nTag(tag), m_value(&value, 1) {}

// Stores 0x01020304 as 01 02 03 04, which GetDwordBE reads back. An int argument selects the
// overload with the opposite order, so the argument's type decides the encoding.
CTlvItem::CTlvItem(BYTE tag, DWORD value) : m_nTag(tag) {
    BYTE bytes[4] = {static_cast<BYTE>(value >> 24), static_cast<BYTE>(value >> 16),
                     static_cast<BYTE>(value >> 8), static_cast<BYTE>(value)};
    m_value.SetData(bytes, 4);
}

CTlvItem::CTlvItem(BYTE tag, int value) { SetInt(tag, value); }

CTlvItem::CTlvItem(BYTE tag, DWORD count, const BYTE* bytes) { Set(tag, count, bytes); }

CTlvItem::CTlvItem(BYTE tag, const char* text) { SetText(tag, text); }

void CTlvItem::Set(BYTE tag, DWORD length, const BYTE* bytes) {
    m_nTag = tag;
    // Null bytes mean an empty value, whatever length is given.
    if (bytes == nullptr) length = 0;
    m_value.SetLength(0);
    m_value.AppendBytes(bytes, length);
}

void CTlvItem::SetInt(BYTE tag, int value) {
    m_nTag = tag;
    m_value.SetLength(0);
    m_value.AppendDword(static_cast<DWORD>(value));
}

void CTlvItem::SetQword(BYTE tag, std::uint64_t value) {
    m_nTag = tag;
    m_value.SetLength(0);
    // The low half goes first, so all eight bytes are in the order GetQword expects.
    m_value.AppendDword(static_cast<DWORD>(value));
    m_value.AppendDword(static_cast<DWORD>(value >> 32));
}

void CTlvItem::SetText(BYTE tag, const char* text) {
    m_nTag = tag;
    m_value.SetLength(0);
    m_value.AppendText(text);
}

void CTlvItem::SetNested(BYTE tag, const CTlvList& list) { Set(tag, list.GetSize(), list.GetData()); }

// The header length of the target stays as it was.
void CTlvItem::Assign(const CTlvItem& item) {
    m_nTag = item.m_nTag;
    m_value = item.m_value;
}

// The block itself would give 0 outside its length.
BYTE CTlvItem::GetAt(DWORD index) const { return index < GetLength() ? m_value.GetAt(index) : 0xFF; }

BYTE CTlvItem::GetByte() const { return GetLength() == 1 ? m_value.GetAt(0) : 0xFF; }

WORD CTlvItem::GetWord() const {
    if (GetLength() != 2) return 0xFFFF;
    return static_cast<WORD>(m_value.GetAt(0) | (m_value.GetAt(1) << 8));
}

DWORD CTlvItem::GetDword() const {
    if (GetLength() != 4) return 0xFFFFFFFF;
    DWORD value = 0;
    // Starts at the highest byte, so 04 03 02 01 gives 0x01020304. The index is signed because the
    // loop ends at -1.
    for (int i = 3; i >= 0; --i) value = (value << 8) | m_value.GetAt(i);
    return value;
}

DWORD CTlvItem::GetDwordBE() const {
    if (GetLength() != 4) return 0xFFFFFFFF;
    DWORD value = 0;
    for (DWORD i = 0; i < 4; ++i) value = (value << 8) | m_value.GetAt(i);
    return value;
}

std::uint64_t CTlvItem::GetQword() const {
    // Four bytes of FF give 0x00000000FFFFFFFF here, not the mismatch result.
    if (GetLength() == 4) return GetDword();
    if (GetLength() != 8) return ~std::uint64_t{0};
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | m_value.GetAt(i);
    return value;
}

std::string CTlvItem::GetText() const { return m_value.ToString(); }

// Returns the full value length even when less was copied; a null buffer just asks for it.
DWORD CTlvItem::CopyValue(BYTE* buffer, DWORD size) const {
    if (buffer != nullptr) m_value.CopyTo(buffer, std::min(size, GetLength()));
    return GetLength();
}

DWORD CTlvItem::CopyText(char* buffer, DWORD size) const {
    if (buffer != nullptr && size > 0) {
        // Keeps one byte for the terminator: a value of 5 bytes and a size of 4 copy 3 characters
        // and return 5. The text is complete only if the result is below size.
        DWORD n = std::min(size - 1, GetLength());
        if (n > 0) std::memcpy(buffer, m_value.GetBytes(), n);
        buffer[n] = '\0';
    }
    return GetLength();
}

std::string CTlvItem::GetHexText() const { return m_value.GetHexText(); }
