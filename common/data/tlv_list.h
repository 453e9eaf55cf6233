// CTlvList: tag-length-value items back to back in one owned byte buffer (one-byte tags; lengths
// in one byte up to 127, 0x81 and one byte, or 0x82 and two bytes high byte first). Parsing never
// throws and never reads past the buffer: a malformed list reports "not found".
#pragma once

#include <memory>
#include <string>

#include "platform/base/win_types.h"

class CMemBlock;
class CTlvItem;

class CTlvList {
public:
    // The largest value one item can carry in its two length bytes.
    static constexpr DWORD kMaxValueLength = 0xFFFF;

    CTlvList() = default;
    explicit CTlvList(std::string name) : m_strName(std::move(name)) {}
    CTlvList(const CTlvList& other);
    CTlvList& operator=(const CTlvList& other);
    virtual ~CTlvList() { Clear(); }

    void SetData(const BYTE* bytes, DWORD size);             // a copy
    void Attach(std::unique_ptr<BYTE[]> bytes, DWORD size);  // takes the array over
    void SetData(const CMemBlock& block);
    void Assign(const CTlvList& other) { *this = other; }
    void AssignFromItem(const CTlvItem& item);
    void Clear();

    DWORD GetSize() const { return m_nSize; }
    const BYTE* GetData() const { return m_pData.get(); }
    const std::string& GetName() const { return m_strName; }

    // Appends the item; an empty value only with the flag. 0 (list unchanged) for a value longer
    // than 65535 bytes, which the encoding cannot express.
    BOOL AddItem(const CTlvItem& item, BOOL addEmpty = FALSE);
    BOOL AddNested(BYTE tag, const CTlvList& list, BOOL addEmpty = FALSE);
    // The occurrence-th item (from 1) with the tag, or with any tag for tag 0.
    BOOL Find(BYTE tag, CTlvItem& item, DWORD occurrence = 1) const;
    BOOL FindNested(BYTE tag, CTlvList& list, DWORD occurrence = 1) const;
    DWORD GetCount() const;

private:
    std::unique_ptr<BYTE[]> m_pData;
    DWORD m_nSize = 0;
    std::string m_strName;
};
