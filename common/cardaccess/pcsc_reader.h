// CPcScReader: one smart-card reader opened through a CPcScSubSystem (which must outlive it):
// connect, control codes, ATR and card presence. Results are kept as the last error and turned
// into booleans; nothing is thrown.
#pragma once

#include <string>

#include "common/cardaccess/pcsc_sub_system.h"
#include "common/data/mem_block.h"

class CPcScReader {
public:
    explicit CPcScReader(CPcScSubSystem* subSystem, const std::string& name = std::string());
    virtual ~CPcScReader();
    CPcScReader(const CPcScReader&) = delete;
    CPcScReader& operator=(const CPcScReader&) = delete;

    void SetName(const std::string& name) { m_strName = name; }
    const std::string& GetName() const { return m_strName; }
    BOOL Connect(DWORD shareMode, DWORD preferredProtocols);
    // The card handle is cleared whatever the result.
    BOOL Disconnect(DWORD disposition);
    // The output block's length is the buffer offered, and afterwards the bytes returned.
    BOOL Control(DWORD controlCode, const CMemBlock& input, CMemBlock& output);
    BOOL GetAtr(CMemBlock& atr);
    // One status query for this reader (current state unaware, 100 ms).
    BOOL GetStatusChange(SCARD_READERSTATEA& state);
    BOOL IsCardPresent();
    LONG GetLastError() const { return m_nLastError; }
    std::string GetLastErrorText() const { return CPcScSubSystem::FormatErrorText(m_nLastError); }

    SCARDHANDLE GetCardHandle() const { return m_hCard; }
    DWORD GetActiveProtocol() const { return m_dwActiveProtocol; }

private:
    // Records a missing function as the last error.
    BOOL Missing();

    SCARDHANDLE m_hCard = 0;
    std::string m_strName;
    DWORD m_dwActiveProtocol = 0;
    CPcScSubSystem* m_pSubSystem = nullptr;
    LONG m_nLastError = 0;
};
