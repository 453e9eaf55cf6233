// CModuleMgrChoice: what the module manager's tree offers and how choices move it. One item per
// group that has modules, a do-not-install choice first in a one-of-many group, one item per module
// (a radio item in a one-of-many group, else a check box; a forced module is checked and cannot be
// changed). Templates preset the choice; an exclusive module, once chosen, clears every other
// choice but the forced modules, and choosing any other module clears the exclusive ones. The
// window mirrors these items in its tree; the rules hold no window.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "devcenter/updates/modstore/vinta_a_module_records.h"

struct CModuleMgrItem {
    enum Kind { kGroup, kNone, kCheck, kRadio };
    Kind kind = kGroup;
    BOOL checked = FALSE;
    BOOL enabled = TRUE;
    CVintaAModuleGroup* group = nullptr;
    CVintaAModule* module = nullptr;  // kCheck and kRadio
};

class CModuleMgrChoice {
public:
    // The module memory the window counts against, and what it shows as the whole.
    static constexpr DWORD kMemoryBytes = 256000;
    static constexpr int kMemoryShownKb = 250;

    struct Info {
        int count = 0;
        DWORD bytes = 0;   // code sizes of the chosen modules
        DWORD freeKb = 0;  // 0 when they exceed the memory
        int barPercent = 0;
    };

    // The items in tree order from the store's groups and modules (file order): a group only with
    // modules, a module only when its group exists; chosen as the modules' selected flags say.
    void Build(const std::vector<std::unique_ptr<CVintaAModuleGroup>>& groups,
               const std::vector<std::unique_ptr<CVintaAModule>>& modules);
    const std::vector<CModuleMgrItem>& Items() const { return m_items; }

    // A template's choice (null: the user's own, nothing changes).
    void ApplyTemplate(const CVintaATemplate* templ);
    // The user checked or cleared a check box, or chose a radio item. FALSE when the item does not
    // take it (a group, a forced module, clearing a radio item): nothing changed.
    BOOL Choose(std::size_t index, BOOL checked);

    BOOL IsChosen(const CVintaAModule* module) const;
    Info GetInfo() const;
    // The chosen state into each module's selected flag; how many differ from the reader's modules.
    int TakeSelection();

private:
    void SelectRadio(std::size_t index);
    void SelectNone(const CVintaAModuleGroup* group);
    void ClearExcept(const CVintaAModule* chosen);

    std::vector<CModuleMgrItem> m_items;
};
