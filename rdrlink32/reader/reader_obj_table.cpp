/*
 * Collects the usable reader objects in a fixed table and finds them by CTN, port or reader id. A
 * lookup goes from the first entry on, returns the first match and gives null when there is none.
 * It uses entries without a null check, which works because Append lets no null in.
 */
#include "rdrlink32/reader/reader_obj_table.h"

#include "common/cardaccess/reader_port_mgr.h"
#include "common/system/os_type_info.h"
#include "common/system/registry_values.h"

void CReaderObjTable::Append(CCtApiBase* reader) {
    // A reader beyond the 128th is dropped without notice.
    if (reader != nullptr && count_ < kEntries) entries_[count_++] = reader;
}

void CReaderObjTable::Clear() {
    count_ = 0;
    for (auto& entry : entries_) entry = nullptr;
}

void CReaderObjTable::Build(CCtApiBase* keyboard, CCtApiBase* parallel, const std::vector<CCtApiBase*>& usb) {
    Clear();
    DWORD wts = registry_values::GetDword(registry_values::Root::Machine, CReaderPortMgr::kProductKey, "WTS", 2);
    // The default 2 lets the session decide: 1 for a remote one, else 0. A value other than 0 then
    // limits the table to the first USB reader.
    if (wts == 2) wts = COsTypeInfo::IsRemoteSession() ? 1 : 0;
    if (wts != 0) {
        if (!usb.empty()) Append(usb.front());
        return;
    }
    if (CReaderPortMgr::IsLineInstalled(0)) Append(keyboard);
    if (CReaderPortMgr::IsLineInstalled(1)) Append(parallel);
    if (CReaderPortMgr::IsLineInstalled(2))
        for (CCtApiBase* reader : usb) Append(reader);
}

CCtApiBase* CReaderObjTable::FindByCtn(WORD ctn) const {
    for (DWORD i = 0; i < count_; ++i)
        if (entries_[i]->GetCtn() == ctn) return entries_[i];
    return nullptr;
}

CCtApiBase* CReaderObjTable::FindByPort(WORD port) const {
    // The user port assignment is read afresh for every lookup.
    CReaderPortMgr ports;
    for (DWORD i = 0; i < count_; ++i)
        if (ports.GetReaderOfPort(port) == entries_[i]->GetReaderId()) return entries_[i];
    return nullptr;
}

CCtApiBase* CReaderObjTable::FindByReaderId(DWORD readerId) const {
    for (DWORD i = 0; i < count_; ++i)
        if (static_cast<DWORD>(entries_[i]->GetReaderId()) == readerId) return entries_[i];
    return nullptr;
}

void CReaderObjTable::LogOwnerPids() const {
    for (DWORD i = 0; i < count_; ++i) entries_[i]->LogOwnerPid();
}
