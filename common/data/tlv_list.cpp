/*
 * Keeps a sequence of tagged items encoded back to back in one owned buffer, and appends, finds
 * and counts them. An item is a tag byte, a length of one to three bytes and the value. Reading
 * walks from the start, decoding each header to reach the next item, and stops at the first one
 * that does not fit. Adding builds a new buffer and swaps it in, and found values are copied out.
 */
#include "common/data/tlv_list.h"

#include <cstring>

#include "common/data/mem_block.h"
#include "common/data/tlv_item.h"

namespace {

// One item's header at `offset`: its value length and header length, or false when the header or
// the value would run past the end.
bool DecodeHeader(const BYTE* data, DWORD size, DWORD offset, DWORD& length, WORD& headerLength) {
    // The callers keep offset below size, so this subtraction cannot wrap.
    if (size - offset < 2) return false;
    BYTE first = data[offset + 1];
    if (first < 0x80) {
        length = first;
        headerLength = 1;
    } else if (first == 0x81) {
        if (size - offset < 3) return false;
        length = data[offset + 2];
        headerLength = 2;
    } else {
        if (size - offset < 4) return false;
        // High byte first: 01 2C is 300.
        length = (DWORD{data[offset + 2]} << 8) | data[offset + 3];
        headerLength = 3;
    }
    // The checks above guarantee the tag and header bytes, so the right side cannot wrap. With 5
    // bytes left and a one-byte header, the value may have at most 3.
    return length <= size - offset - 1 - headerLength;
}

}  // namespace

CTlvList::CTlvList(const CTlvList& other) : m_strName(other.m_strName) {
    SetData(other.GetData(), other.GetSize());
}

CTlvList& CTlvList::operator=(const CTlvList& other) {
    // Only the bytes are taken over; the target keeps its own name, unlike in the copy
    // constructor.
    if (this != &other) SetData(other.GetData(), other.GetSize());
    return *this;
}

void CTlvList::SetData(const BYTE* bytes, DWORD size) {
    if (bytes == nullptr || size == 0) {
        Clear();
        return;
    }
    // The copy is complete before Attach frees the old buffer, so bytes may point into this list's
    // own data.
    std::unique_ptr<BYTE[]> copy(new BYTE[size]);
    std::memcpy(copy.get(), bytes, size);
    Attach(std::move(copy), size);
}

void CTlvList::Attach(std::unique_ptr<BYTE[]> bytes, DWORD size) {
    m_pData = std::move(bytes);
    // Size and pointer change together: no buffer means size 0.
    m_nSize = m_pData ? size : 0;
}

void CTlvList::SetData(const CMemBlock& block) { SetData(block.GetBytes(), block.GetLength()); }

void CTlvList::AssignFromItem(const CTlvItem& item) { SetData(item.GetData(), item.GetLength()); }

void CTlvList::Clear() {
    m_pData.reset();
    m_nSize = 0;
}

BOOL CTlvList::AddItem(const CTlvItem& item, BOOL addEmpty) {
    DWORD n = item.GetLength();
    // A skipped empty item also reports success.
    if (n == 0 && !addEmpty) return TRUE;
    if (n > kMaxValueLength) return FALSE;
    // 127 bytes need only the length 7F, 200 are written as 81 C8 and 300 as 82 01 2C.
    DWORD headerLength = n <= 127 ? 1 : (n <= 255 ? 2 : 3);
    DWORD newSize = m_nSize + 1 + headerLength + n;
    std::unique_ptr<BYTE[]> grown(new BYTE[newSize]);
    if (m_nSize > 0) std::memcpy(grown.get(), m_pData.get(), m_nSize);
    BYTE* p = grown.get() + m_nSize;
    *p++ = item.GetTag();
    if (headerLength == 1) {
        *p++ = static_cast<BYTE>(n);
    } else if (headerLength == 2) {
        *p++ = 0x81;
        *p++ = static_cast<BYTE>(n);
    } else {
        *p++ = 0x82;
        *p++ = static_cast<BYTE>(n >> 8);
        *p++ = static_cast<BYTE>(n);
    }
    if (n > 0) std::memcpy(p, item.GetData(), n);
    // The old buffer stays in place until the new one is complete, so a failed allocation leaves
    // the list as it was.
    Attach(std::move(grown), newSize);
    return TRUE;
}

// The encoded bytes of the inner list become the value, so an empty inner list follows the
// addEmpty rule.
BOOL CTlvList::AddNested(BYTE tag, const CTlvList& list, BOOL addEmpty) {
    return AddItem(CTlvItem(tag, list), addEmpty);
}

// Occurrences count from 1, so 0 finds nothing. Tag 0 matches every item and turns the occurrence
// into a position in the list.
BOOL CTlvList::Find(BYTE tag, CTlvItem& item, DWORD occurrence) const {
    if (!m_pData || m_nSize < 3) return FALSE;
    DWORD k = 1;
    DWORD offset = 0;
    while (offset < m_nSize) {
        DWORD length = 0;
        WORD headerLength = 0;
        if (!DecodeHeader(m_pData.get(), m_nSize, offset, length, headerLength)) return FALSE;
        // Set for each item passed, so it can change even when the search fails; tag and value
        // change only on a match.
        item.m_nHeaderLength = headerLength;
        BYTE itemTag = m_pData[offset];
        if (itemTag == tag || tag == 0) {
            if (k == occurrence) {
                item.m_nTag = itemTag;
                item.m_value.SetData(m_pData.get() + offset + 1 + headerLength, length);
                return TRUE;
            }
            ++k;
        }
        // A one-byte header and 4 value bytes move on by 6.
        offset += 1 + headerLength + length;
    }
    return FALSE;
}

BOOL CTlvList::FindNested(BYTE tag, CTlvList& list, DWORD occurrence) const {
    // The temporary item keeps the caller's list unchanged when nothing is found.
    CTlvItem item;
    if (!Find(tag, item, occurrence)) return FALSE;
    list.AssignFromItem(item);
    return TRUE;
}

DWORD CTlvList::GetCount() const {
    if (!m_pData || m_nSize < 3) return 0;
    DWORD count = 0;
    DWORD offset = 0;
    while (offset < m_nSize) {
        DWORD length = 0;
        WORD headerLength = 0;
        // Items before a damaged one still count.
        if (!DecodeHeader(m_pData.get(), m_nSize, offset, length, headerLength)) break;
        ++count;
        offset += 1 + headerLength + length;
    }
    return count;
}
