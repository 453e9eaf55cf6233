/*
 * Builds one list from registry keys, connected readers and local module stores. The loaders
 * append to m_entries; Load empties it first and runs them in a fixed order, because the store
 * loader takes its hardware strings from reader entries already there and may remove some of them.
 * LoadUpdateInfo then attaches offers, which NeedsUpdate and the selection totals read. A
 * process-wide callback behind a mutex reports stores that cannot be read, and loading goes on.
 */
#include "devcenter/updates/software/component_list.h"

#include <cstdio>
#include <map>
#include <mutex>

#include "common/cardaccess/mod_store_version_info.h"
#include "common/cardaccess/pcsc_reader_mgr.h"
#include "common/cardaccess/reader_port_mgr.h"
#include "common/data/su_version.h"

namespace {

std::mutex& DisplayMutex() {
    static std::mutex mutex;
    return mutex;
}
CComponentList::StoreErrorDisplay& Display() {
    static CComponentList::StoreErrorDisplay display;
    return display;
}

// The local store of a hardware string; an unreadable store is shown and left not valid.
CModStoreVersionInfo ReadLocalStore(const std::string& hwString) {
    CModStoreVersionInfo info;
    try {
        ReadModStoreVersionInfo(info, GetLocalModStorePath(hwString), TRUE);
    } catch (const CExceptionExt& e) {
        // The callback is copied under the lock and called after its release: std::mutex is not
        // recursive, so a display that itself calls SetStoreErrorDisplay would otherwise lock up.
        CComponentList::StoreErrorDisplay display;
        {
            std::lock_guard lock(DisplayMutex());
            display = Display();
        }
        if (display) display(e);
    }
    return info;
}

std::string VersionText(BYTE major, BYTE minor, BYTE build) {
    char text[32];
    std::snprintf(text, sizeof text, "%d.%d.%d", major, minor, build);
    return text;
}

}  // namespace

BOOL CComponentInfo::NeedsUpdate() const {
    if (!m_offer) return FALSE;
    CSuVersion installed, offered;
    if (!ParseVersion3(m_strVersion, installed) || !ParseVersion3(m_offer->m_strVersion, offered)) return FALSE;
    if (offered.IsGreater(installed)) return TRUE;
    return offered.IsEqual(installed) && m_nServicePack < m_offer->m_nServicePack ? TRUE : FALSE;
}

CComponentList::StoreErrorDisplay CComponentList::SetStoreErrorDisplay(StoreErrorDisplay display) {
    std::lock_guard lock(DisplayMutex());
    // The swap leaves the former callback in the by-value parameter, which is returned so that the
    // caller can restore it later.
    std::swap(Display(), display);
    return display;
}

BOOL CComponentList::Load(int source) {
    Clear();
    // While the member itself still holds kPreset, the switch falls to default: the result is
    // FALSE and the list stays empty.
    if (source == kPreset) source = m_nPresetSource;
    switch (source) {
        case kAll: return LoadRegistryComponents() && LoadReaderComponents() && LoadModuleStores();
        case kRegistryReaders: return LoadRegistryComponents() && LoadReaderComponents();
        case kRegistry: return LoadRegistryComponents();
        case kModuleStores: return LoadModuleStores();
        case kReaders: return LoadReaderComponents();
        default: return FALSE;
    }
}

BOOL CComponentList::LoadRegistryComponents() {
    Enumerate(kComponentsKey, 2);
    return TRUE;
}

BOOL CComponentList::OnSubKey(const char* subKeyName, int depth) {
    // Skipped keys return TRUE as well, so that one incomplete component does not end the
    // enumeration.
    if (depth != 0) return TRUE;
    auto entry = std::make_unique<CComponentInfo>();
    entry->m_strKeyName = subKeyName;
    const std::string key = std::string(kComponentsKey) + "\\" + subKeyName;
    if (!ReadString(key.c_str(), "Version", entry->m_strVersion)) return TRUE;
    if (!ReadString(key.c_str(), "ComponentName", entry->m_strDisplayName) || entry->m_strDisplayName.empty())
        entry->m_strDisplayName = subKeyName;
    ReadString(key.c_str(), "HttpName", entry->m_strHttpName);
    DWORD servicePack = 0;
    if (ReadDword(key.c_str(), "ServicePack", servicePack)) {
        // A missing value leaves the default -1, and 0 is stored without a suffix; 1 turns 7.4.3
        // into 7.4.3 SP 1.
        entry->m_nServicePack = static_cast<LONG>(servicePack);
        if (entry->m_nServicePack > 0)
            entry->m_strVersion += " SP " + std::to_string(entry->m_nServicePack);
    }
    entry->m_nKind = CComponentInfo::kSoftware;
    if (!entry->m_strDisplayName.empty() && !entry->m_strHttpName.empty()) m_entries.push_back(std::move(entry));
    return TRUE;
}

BOOL CComponentList::LoadReaderComponents() {
    CPcScReaderMgr readers;
    readers.Setup(TRUE, FALSE, 2);
    for (DWORD index = 0; index < readers.GetCount(); ++index) {
        const CPcScReaderObj* reader = readers.GetAt(index);
        const LONG modelClass = reader->m_nModelClass;
        if (modelClass != eModelVinta && modelClass != eModelTpxPinPad && modelClass != eModelTrxFamily) continue;
        auto entry = std::make_unique<CComponentInfo>();
        entry->m_strKeyName = kHardwareKeyName;
        entry->m_strDisplayName = reader->m_strReaderName + " Update";
        // Class-6 readers alone carry a hardware string: it selects the firmware key (TRXK gives
        // CTFIRM_TRXK), and LoadModuleStores finds the store by it.
        const std::string hwString = modelClass == eModelTrxFamily ? reader->m_strHwId : std::string();
        entry->m_strHttpName = CReaderPortMgr::GetFirmwareFileKey(reader->m_nReaderId, hwString);
        entry->m_strHwString = hwString;
        entry->m_strReaderName = reader->m_strReaderName;
        entry->m_nKind = CComponentInfo::kHardware;
        entry->m_nReaderId = reader->m_nReaderId;
        entry->m_nReaderClass = modelClass;
        // The firmware triple follows the CT-API library's and the driver's in the version bytes.
        BYTE major = reader->m_version[8], minor = reader->m_version[9], build = reader->m_version[10];
        // A pinpad (a) that does not run its firmware module is always offered its firmware.
        if (modelClass == eModelTpxPinPad && reader->m_nTpxActiveModule != 2) {
            // The minor byte stays as read, so 4.0.3 becomes 0.0.1.
            major = 0;
            build = 1;
        }
        entry->m_strVersion = VersionText(major, minor, build);
        m_entries.push_back(std::move(entry));
    }
    return TRUE;
}

BOOL CComponentList::LoadModuleStores() {
    // Readers that share a hardware string share one store, so the map yields a single entry,
    // named after the last such reader.
    std::map<std::string, std::string> stores;  // hardware string -> reader name
    for (const auto& entry : m_entries) {
        if (entry->m_nReaderClass != eModelTrxFamily) continue;
        const CModStoreVersionInfo info = ReadLocalStore(entry->m_strHwString);
        // A valid store equal to the default version takes its reader off the list: the emptied
        // name is the mark the erase below looks for. An unreadable store is not valid, so its
        // reader stays, and AddModuleStore reads the store again and rejects it.
        if (info.m_version.m_nValid && info.m_version.IsEqual(CSuVersion()))
            entry->m_strReaderName.clear();
        else
            stores[entry->m_strHwString] = entry->m_strReaderName;
    }
    BOOL added = FALSE;
    for (auto [hwString, name] : stores) {
        // The instance number at the end of a reader name falls away.
        if (const std::size_t blank = name.rfind(' '); blank != std::string::npos && blank > 0) name.resize(blank);
        const int before = GetSize();
        AddModuleStore(hwString, name);
        if (GetSize() > before) added = TRUE;
    }
    // Store entries keep the default class eModelAbsent, so only readers can match here.
    std::erase_if(m_entries, [](const std::unique_ptr<CComponentInfo>& entry) {
        return entry->m_nReaderClass == eModelTrxFamily && entry->m_strReaderName.empty();
    });
    return added;
}

void CComponentList::AddModuleStore(const std::string& hwString, const std::string& name) {
    const CModStoreVersionInfo info = ReadLocalStore(hwString);
    if (!info.m_version.m_nValid) return;
    auto entry = std::make_unique<CComponentInfo>();
    entry->m_strKeyName = kHardwareKeyName;
    entry->m_strDisplayName = name + " Modul Store";
    entry->m_strHttpName = "CTFIRM_" + hwString;
    entry->m_nKind = CComponentInfo::kHardware;
    entry->m_strVersion = info.m_version.Format();
    m_entries.push_back(std::move(entry));
}

// The list keeps ownership: the pointer ends with its entry, in Clear, Load or the erase in
// LoadModuleStores, but survives growth of the vector.
CComponentInfo* CComponentList::GetAt(int index) const {
    if (index < 0 || index >= GetSize()) return nullptr;
    return m_entries[static_cast<std::size_t>(index)].get();
}

int CComponentList::CountSelected() const {
    int count = 0;
    for (const auto& entry : m_entries)
        if (entry->m_bSelected && entry->m_offer) ++count;
    return count;
}

DWORD CComponentList::GetSelectedSize() const {
    DWORD size = 0;
    for (const auto& entry : m_entries)
        if (entry->m_bSelected && entry->m_offer) size += entry->m_offer->m_nSize;
    return size;
}

BOOL CComponentList::LoadUpdateInfo(const std::string& listPath, const std::string& langId) {
    std::vector<CUpdateListEntry> offers(m_entries.size());
    for (std::size_t i = 0; i < m_entries.size(); ++i) {
        offers[i].m_strHttpName = m_entries[i]->m_strHttpName;
        offers[i].m_strDisplayName = m_entries[i]->m_strDisplayName;
    }
    const BOOL result = ::LoadUpdateInfo(listPath, langId, offers);
    for (std::size_t i = 0; i < m_entries.size(); ++i) {
        // Offers are matched back by position, so the call must keep their order. Every entry gets
        // an offer object whatever the result, so a non-null m_offer does not prove that the list
        // had a section for it.
        m_entries[i]->m_offer = std::make_unique<CComponentUpdateInfo>(offers[i].m_offer);
        m_entries[i]->m_strDisplayName = offers[i].m_strDisplayName;
    }
    return result;
}

// The version comes from the port manager's stored data, not from a fresh query of the readers.
// The offer, selection and service pack of the entry are left as they were.
void FillReaderComponentInfo(CComponentInfo& info, ReaderId id) {
    info.m_strKeyName = CComponentList::kHardwareKeyName;
    info.m_strDisplayName = CReaderPortMgr::GetDisplayName(id, eModelAbsent) + " Update";
    info.m_strHttpName = CReaderPortMgr::GetFirmwareFileKey(id, std::string());
    info.m_nKind = CComponentInfo::kHardware;
    CSuVersion driver, firmware;
    CReaderPortMgr::GetVersions(id, driver, firmware);
    info.m_strVersion = VersionText(firmware.m_nMajor, firmware.m_nMinor, firmware.m_nBuild);
    info.m_nReaderId = id;
    info.m_nReaderClass = CReaderPortMgr::GetModelClass(id);
    info.m_strReaderName = CPcScReaderMgr::GetReaderName(id);
}
