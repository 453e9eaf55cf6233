// The reader objects of this process that the exports can reach: the table is filled once when
// the library is loaded, from the installed reader lines (or only USB reader 1 in a remote
// session), and only read afterwards. It owns no object; the library's reader objects do.
#pragma once

#include <vector>

#include "platform/base/win_types.h"
#include "rdrlink32/reader/ct_api_base.h"

class CReaderObjTable {
public:
    static constexpr int kEntries = 128;

    CReaderObjTable() = default;
    ~CReaderObjTable() { Clear(); }

    // The library's objects in their order: keyboard, parallel port (each may be null: no such
    // line built in) and the 32 USB readers. The registry decides which of them enter.
    void Build(CCtApiBase* keyboard, CCtApiBase* parallel, const std::vector<CCtApiBase*>& usb);
    void Clear();

    CCtApiBase* FindByCtn(WORD ctn) const;
    CCtApiBase* FindByPort(WORD port) const;
    CCtApiBase* FindByReaderId(DWORD readerId) const;
    void LogOwnerPids() const;

    DWORD GetCount() const { return count_; }
    CCtApiBase* At(DWORD index) const { return index < count_ ? entries_[index] : nullptr; }

private:
    void Append(CCtApiBase* reader);

    DWORD count_ = 0;
    CCtApiBase* entries_[kEntries] = {};
};
