// What is installed, as the device manager shows and updates it: the software components the set-up
// programs registered under HKLM "Software\VARNOX", the firmware of the connected readers of classes
// 2, 5 and 6, and the local module stores of the class-6 readers; each entry can carry the offer of
// the update list for its HttpName.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/cardaccess/reader_ids.h"
#include "common/data/exception_ext.h"
#include "common/system/registry.h"
#include "devcenter/updates/software/update_list.h"

// One entry of the list.
struct CComponentInfo {
    enum Kind : LONG { kSoftware = 0, kHardware = 1, kNew = 2 };

    std::string m_strDisplayName;
    std::string m_strKeyName;  // the registry key of a software component; "ha" for hardware
    std::string m_strVersion;
    std::string m_strHttpName;
    LONG m_nKind = kNew;
    std::unique_ptr<CComponentUpdateInfo> m_offer;  // set by CComponentList::LoadUpdateInfo
    LONG m_nRow = -1;
    BOOL m_bSelected = FALSE;
    ReaderId m_nReaderId = eReaderTypeNone;
    LONG m_nReaderClass = eModelAbsent;
    LONG m_nNewModules = -1;
    std::string m_strHwString;
    std::string m_strReaderName;
    LONG m_nServicePack = -1;

    // An offer whose three-part version is above the installed one, or equal with a higher SP.
    BOOL NeedsUpdate() const;
};

class CComponentList : public CRegistry {
public:
    // The sources of Load.
    enum Source : int {
        kAll = 0,             // registry, readers, module stores
        kRegistryReaders = 1,
        kRegistry = 2,
        kModuleStores = 3,
        kReaders = 4,
        kPreset = 5,  // the list's preset source
    };
    static constexpr const char* kComponentsKey = "Software\\VARNOX";
    static constexpr const char* kHardwareKeyName = "ha";

    CComponentList() : CRegistry(HKEY_LOCAL_MACHINE) {}
    CComponentList(const CComponentList&) = delete;
    CComponentList& operator=(const CComponentList&) = delete;

    // Empties the list and loads from the source; the AND of the loaders, stopping at the first FALSE.
    BOOL Load(int source = kPreset);
    void Clear() { m_entries.clear(); }
    BOOL LoadRegistryComponents();
    BOOL LoadReaderComponents();
    // TRUE when at least one store was added.
    BOOL LoadModuleStores();
    void AddModuleStore(const std::string& hwString, const std::string& name);

    int GetSize() const { return static_cast<int>(m_entries.size()); }
    // Null outside the list.
    CComponentInfo* GetAt(int index) const;
    int CountSelected() const;
    DWORD GetSelectedSize() const;

    // Attaches the update list's offer to every entry (display names follow the list's COMPNAME).
    BOOL LoadUpdateInfo(const std::string& listPath, const std::string& langId);

    // What a module store that cannot be read shows (nothing until a user interface sets it).
    using StoreErrorDisplay = std::function<void(const CExceptionExt&)>;
    static StoreErrorDisplay SetStoreErrorDisplay(StoreErrorDisplay display);

    BOOL OnSubKey(const char* subKeyName, int depth) override;

private:
    std::vector<std::unique_ptr<CComponentInfo>> m_entries;
    int m_nPresetSource = kPreset;
};

// Fills an entry for a reader from its stored version data and the port manager.
void FillReaderComponentInfo(CComponentInfo& info, ReaderId id);
