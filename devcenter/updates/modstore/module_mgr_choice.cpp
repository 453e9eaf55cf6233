/*
 * Flattens the store's groups and modules into one list of items and applies every choice to that
 * list. Build must run first; its items keep plain pointers to the caller's groups and modules, so
 * those must outlive them or Build must run again. ApplyTemplate and Choose change only the items'
 * flags, GetInfo sums from them, and the modules' selected flags stay as they were until
 * TakeSelection writes the choice back.
 */
#include "devcenter/updates/modstore/module_mgr_choice.h"

#include "platform/base/text_case.h"

namespace {

bool OneOfMany(const CVintaAModuleGroup* group) { return group != nullptr && group->m_nVariant != 0; }

// Ignores case, so a module of "LANG" belongs to group "lang"; with duplicate ids the first group
// wins. Null for an unknown id, which makes Build drop the module.
CVintaAModuleGroup* GroupOf(const std::vector<std::unique_ptr<CVintaAModuleGroup>>& groups, const std::string& id) {
    for (const auto& group : groups)
        if (platform::EqualNoCase(group->m_strId, id)) return group.get();
    return nullptr;
}

}  // namespace

void CModuleMgrChoice::Build(const std::vector<std::unique_ptr<CVintaAModuleGroup>>& groups,
                             const std::vector<std::unique_ptr<CVintaAModule>>& modules) {
    m_items.clear();
    for (const auto& group : groups) {
        if (group->m_nModuleCount == 0) continue;
        m_items.push_back({CModuleMgrItem::kGroup, FALSE, TRUE, group.get(), nullptr});
        const bool radio = OneOfMany(group.get());
        // Starts checked, so the group has a choice even when none of its modules is selected.
        if (radio) m_items.push_back({CModuleMgrItem::kNone, TRUE, TRUE, group.get(), nullptr});
        for (const auto& module : modules) {
            if (GroupOf(groups, module->m_strGroup) != group.get()) continue;
            if (radio) {
                m_items.push_back({CModuleMgrItem::kRadio, FALSE, TRUE, group.get(), module.get()});
                // Takes the check from the do-not-install item; if several modules of the group
                // are selected, the last one keeps it.
                if (module->m_bSelected) SelectRadio(m_items.size() - 1);
            } else {
                const BOOL forced = module->m_bForce;
                m_items.push_back({CModuleMgrItem::kCheck, module->m_bSelected || forced, !forced, group.get(),
                                   module.get()});
            }
        }
    }
}

// Clears the whole group before checking one item, which keeps exactly one choice in a one-of-many
// group.
void CModuleMgrChoice::SelectRadio(std::size_t index) {
    for (CModuleMgrItem& item : m_items)
        if (item.group == m_items[index].group && (item.kind == CModuleMgrItem::kRadio || item.kind == CModuleMgrItem::kNone))
            item.checked = FALSE;
    m_items[index].checked = TRUE;
}

void CModuleMgrChoice::SelectNone(const CVintaAModuleGroup* group) {
    for (std::size_t i = 0; i < m_items.size(); ++i)
        if (m_items[i].group == group && m_items[i].kind == CModuleMgrItem::kNone) SelectRadio(i);
}

void CModuleMgrChoice::ApplyTemplate(const CVintaATemplate* templ) {
    if (templ == nullptr) return;
    // Groups the template does not name must end at do-not-install, not at their earlier choice.
    for (CModuleMgrItem& item : m_items)
        if (item.kind == CModuleMgrItem::kNone) SelectNone(item.group);
    for (std::size_t i = 0; i < m_items.size(); ++i) {
        CModuleMgrItem& item = m_items[i];
        if (item.module == nullptr) continue;
        const BOOL named = TemplateNamesModule(*templ, *item.module);
        if (item.kind == CModuleMgrItem::kCheck) {
            item.checked = item.module->m_bForce || named;
            item.enabled = !item.module->m_bForce;
        } else if (named) {
            SelectRadio(i);
        }
    }
}

// Expects a module that is in the list, already checked by Choose. Its own group is skipped, as
// SelectNone there would undo that choice.
void CModuleMgrChoice::ClearExcept(const CVintaAModule* chosen) {
    const CVintaAModuleGroup* own = nullptr;
    for (const CModuleMgrItem& item : m_items)
        if (item.module == chosen) own = item.group;
    for (CModuleMgrItem& item : m_items) {
        if (item.kind == CModuleMgrItem::kNone && item.group != own) SelectNone(item.group);
        if (item.kind == CModuleMgrItem::kCheck && item.module != chosen) {
            item.checked = item.module->m_bForce;
            item.enabled = !item.module->m_bForce;
        }
    }
}

BOOL CModuleMgrChoice::Choose(std::size_t index, BOOL checked) {
    if (index >= m_items.size()) return FALSE;
    CModuleMgrItem& item = m_items[index];
    switch (item.kind) {
    case CModuleMgrItem::kGroup: return FALSE;
    case CModuleMgrItem::kCheck:
        if (!item.enabled) return FALSE;
        item.checked = checked;
        break;
    case CModuleMgrItem::kNone:
    case CModuleMgrItem::kRadio:
        if (!checked) return FALSE;
        SelectRadio(index);
        break;
    }
    CVintaAModule* module = item.module;
    // Clearing brings back nothing that an exclusive module removed earlier.
    if (module == nullptr || !item.checked) return TRUE;  // do-not-install, or a module cleared
    if (module->m_bExclusive) {
        // Chosen alone: every other choice but the forced modules goes.
        ClearExcept(module);
        return TRUE;
    }
    // Any other module chosen: the exclusive ones go.
    for (CModuleMgrItem& other : m_items) {
        if (other.module == nullptr || !other.module->m_bExclusive || !other.checked) continue;
        // A radio group falls back to its do-not-install item, so it is not left without a choice.
        if (other.kind == CModuleMgrItem::kRadio) SelectNone(other.group);
        else other.checked = FALSE;
    }
    return TRUE;
}

BOOL CModuleMgrChoice::IsChosen(const CVintaAModule* module) const {
    for (const CModuleMgrItem& item : m_items)
        if (item.module == module) return item.checked;
    return FALSE;
}

CModuleMgrChoice::Info CModuleMgrChoice::GetInfo() const {
    Info info;
    for (const CModuleMgrItem& item : m_items) {
        if (item.module == nullptr || !item.checked) continue;
        ++info.count;
        info.bytes += item.module->m_info.m_nCodeSize;
    }
    // The test comes before the unsigned subtraction, which would wrap. 80000 bytes leave 176000 /
    // 1024 = 171 KB.
    info.freeKb = info.bytes < kMemoryBytes ? (kMemoryBytes - info.bytes) / 1024 : 0;
    // Cut to a whole number: 80000 bytes give 31. Not capped: 300000 bytes give 117.
    info.barPercent = static_cast<int>(static_cast<double>(info.bytes) / kMemoryBytes * 100);
    return info;
}

// The in-reader flags are left alone, so a repeated call gives the same count. Swapping D in the
// reader for E counts as two changes.
int CModuleMgrChoice::TakeSelection() {
    int changes = 0;
    for (const CModuleMgrItem& item : m_items) {
        if (item.module == nullptr) continue;
        item.module->m_bSelected = item.checked;
        if (item.module->m_bSelected != item.module->m_bInReader) ++changes;
    }
    return changes;
}
