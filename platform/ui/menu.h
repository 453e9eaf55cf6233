// CMenu: the items a dialog adds to its window menu (the system menu). Linux window managers do
// not share their window menu, so the dialog offers these items as its context menu and hands the
// chosen one to OnSysCommand. Items only; no sub-menus.
#pragma once

#include <string>
#include <vector>

#include "platform/ui/ui_types.h"

inline constexpr UINT MF_STRING = 0x0;
inline constexpr UINT MF_SEPARATOR = 0x800;

class CMenu {
public:
    struct Item {
        UINT flags;
        UINT id;
        std::string text;
    };

    BOOL AppendMenu(UINT flags, UINT id = 0, const std::string& text = {});
    const std::vector<Item>& GetItems() const { return m_items; }

private:
    std::vector<Item> m_items;
};
