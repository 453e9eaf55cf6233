// CReaderModuleList: the firmware modules of a vinta reader as the registry keeps them (at most
// 10), each parsed from its TLV data into a CReaderModuleEntry. A snapshot: reloaded on demand,
// never written back.
#pragma once

#include <array>
#include <string>

#include "common/cardaccess/reader_ids.h"
#include "common/data/mem_block.h"
#include "platform/base/win_types.h"

struct CReaderModuleEntry {
    LONG m_nNumber = -1;            // tag D8
    std::string m_strName;          // tag C0
    BYTE m_version[2] = {0, 0};     // tag C1
    std::string m_strDate;          // tag C2
    std::string m_strTime;          // tag C3
    BYTE m_nState = 0;              // tag C4
    BYTE m_bank[2] = {0, 0};        // tag C6; shown high byte (byte 1) first
    DWORD m_nRamStart = 0;          // tag C7, byte 0 the lowest
    DWORD m_nRamStop = 0;           // tag C8, byte 0 the lowest
    BYTE m_nHwConfig = 0;           // no tag: stays 0
    BOOL m_bContrastValid = FALSE;  // tag CA with exactly 2 bytes
    BYTE m_nContrast = 0;           // byte 1 of CA
    BOOL m_bScrollValid = FALSE;    // tag CB with exactly 4 bytes
    BYTE m_scroll[4] = {0, 0, 0, 0};
    LONG m_nKind = 3;  // 0 first module, 1 second, 2 further; 3 empty entry

    // Clears the entry and fills it from one module's TLV data.
    void SetFromData(const CMemBlock& data, LONG kind);
    // "%02X.%02X.%02X.%02X": the nibbles of version byte 1, then of version byte 0.
    std::string GetVersionText() const;
};

class CReaderModuleList {
public:
    static constexpr int kMaxModules = 10;

    CReaderModuleList() = default;
    virtual ~CReaderModuleList() = default;

    // Reads module 0, 1, ... of the reader until one is missing or ten are read.
    BOOL LoadFromRegistry(ReaderId id);
    int GetCount() const { return m_nCount; }
    const CReaderModuleEntry* GetAt(int index) const;
    const CReaderModuleEntry* FindByName(const std::string& name) const;
    const CReaderModuleEntry* FindByNumber(LONG number) const;
    const CReaderModuleEntry* FindByKind(LONG kind) const;

    // Appends a module parsed from its TLV data (as LoadFromRegistry does); FALSE when full.
    BOOL Add(const CMemBlock& data);
    void Clear() { m_nCount = 0; }

private:
    std::array<CReaderModuleEntry, kMaxModules> m_entries;
    int m_nCount = 0;
};
