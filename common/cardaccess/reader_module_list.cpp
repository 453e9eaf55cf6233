/*
 * Turns the TLV data of a reader's modules into a fixed array of entries and answers lookups on
 * it. LoadFromRegistry empties the list and passes each module block it reads to Add, which has
 * the next free entry parse itself. The lookups scan only the first m_nCount entries and return
 * pointers into the array, so a later load or Add can overwrite what such a pointer shows.
 */
#include "common/cardaccess/reader_module_list.h"

#include "common/cardaccess/reader_port_mgr.h"

#include <cstdio>

#include "common/data/tlv_item.h"
#include "common/data/tlv_list.h"

namespace {

// Byte i of the value, 0 beyond its end.
BYTE ByteOf(const CTlvItem& item, DWORD i) { return i < item.GetLength() ? item.GetData()[i] : 0; }

// A value shorter than four bytes is filled up with zeros at the high end: FF 7F gives 0x7FFF.
DWORD LowFirst(const CTlvItem& item) {
    // The top byte is widened to DWORD before the shift, since a byte of 0x80 or more shifted by
    // 24 would not fit a signed int.
    return ByteOf(item, 0) | (ByteOf(item, 1) << 8) | (ByteOf(item, 2) << 16) |
           (static_cast<DWORD>(ByteOf(item, 3)) << 24);
}

}  // namespace

// The entry is reset first, so a tag missing from the new data leaves the default and not a value
// of the module parsed before.
void CReaderModuleEntry::SetFromData(const CMemBlock& data, LONG kind) {
    *this = CReaderModuleEntry();
    m_nKind = kind;
    CTlvList list;
    list.SetData(data);
    CTlvItem item;
    // An empty D8 keeps -1, so it can't pass for module number 0.
    if (list.Find(0xD8, item) && item.GetLength() > 0) m_nNumber = ByteOf(item, 0);
    if (list.Find(0xC0, item)) m_strName = item.GetText();
    if (list.Find(0xC1, item)) {
        m_version[0] = ByteOf(item, 0);
        m_version[1] = ByteOf(item, 1);
    }
    if (list.Find(0xC2, item)) m_strDate = item.GetText();
    if (list.Find(0xC3, item)) m_strTime = item.GetText();
    if (list.Find(0xC4, item)) m_nState = ByteOf(item, 0);
    if (list.Find(0xC6, item)) {
        m_bank[0] = ByteOf(item, 0);
        m_bank[1] = ByteOf(item, 1);
    }
    if (list.Find(0xC7, item)) m_nRamStart = LowFirst(item);
    if (list.Find(0xC8, item)) m_nRamStop = LowFirst(item);
    // Any other length leaves the valid flag FALSE and the contrast 0; byte 0 of the pair is not
    // used.
    if (list.Find(0xCA, item) && item.GetLength() == 2) {
        m_bContrastValid = TRUE;
        m_nContrast = ByteOf(item, 1);
    }
    if (list.Find(0xCB, item) && item.GetLength() == 4) {
        m_bScrollValid = TRUE;
        for (DWORD i = 0; i < 4; ++i) m_scroll[i] = ByteOf(item, i);
    }
}

std::string CReaderModuleEntry::GetVersionText() const {
    char text[16];
    std::snprintf(text, sizeof text, "%02X.%02X.%02X.%02X", m_version[1] >> 4, m_version[1] & 0x0F,
                  m_version[0] >> 4, m_version[0] & 0x0F);
    return text;
}

BOOL CReaderModuleList::Add(const CMemBlock& data) {
    if (m_nCount >= kMaxModules) return FALSE;
    // The kind follows from the position alone: entries 0 and 1 get kinds 0 and 1, entries 2 to 9
    // all get kind 2.
    m_entries[m_nCount].SetFromData(data, m_nCount < 2 ? m_nCount : 2);
    ++m_nCount;
    return TRUE;
}

const CReaderModuleEntry* CReaderModuleList::GetAt(int index) const {
    return index >= 0 && index < m_nCount ? &m_entries[index] : nullptr;
}

const CReaderModuleEntry* CReaderModuleList::FindByName(const std::string& name) const {
    for (int i = 0; i < m_nCount; ++i)
        if (m_entries[i].m_strName == name) return &m_entries[i];
    return nullptr;
}

const CReaderModuleEntry* CReaderModuleList::FindByNumber(LONG number) const {
    for (int i = 0; i < m_nCount; ++i)
        if (m_entries[i].m_nNumber == number) return &m_entries[i];
    return nullptr;
}

const CReaderModuleEntry* CReaderModuleList::FindByKind(LONG kind) const {
    for (int i = 0; i < m_nCount; ++i)
        if (m_entries[i].m_nKind == kind) return &m_entries[i];
    return nullptr;
}

// The result is TRUE even when no module was read; GetCount tells whether there is one.
BOOL CReaderModuleList::LoadFromRegistry(ReaderId id) {
    Clear();
    CMemBlock data;
    CMemBlock status;
    // Reading stops at the first module that is missing, or after the tenth.
    for (int n = 0; n < kMaxModules && CReaderPortMgr::ReadModule(id, n, data, status); ++n) Add(data);
    return TRUE;
}
