// CMenu: the items of a menu: those a dialog adds to its window menu (the system menu), or a popup
// menu shown at a point (TrackPopupMenu). Linux window managers do not share their window menu, so
// the dialog offers the window-menu items as its context menu and hands the chosen one to
// OnSysCommand. Items only; no sub-menus.
#pragma once

#include <string>
#include <vector>

#include "platform/ui/ui_types.h"

class CWnd;

inline constexpr UINT MF_STRING = 0x0;
inline constexpr UINT MF_GRAYED = 0x1;
inline constexpr UINT MF_DISABLED = 0x2;
inline constexpr UINT MF_CHECKED = 0x8;
inline constexpr UINT MF_SEPARATOR = 0x800;

// TrackPopupMenu flags: where the point lies on the menu, and whether the choice is returned.
inline constexpr UINT TPM_LEFTALIGN = 0x0;
inline constexpr UINT TPM_RIGHTBUTTON = 0x2;
inline constexpr UINT TPM_RETURNCMD = 0x100;

class CMenu {
public:
    struct Item {
        UINT flags;
        UINT id;
        std::string text;
    };

    BOOL CreatePopupMenu();
    BOOL AppendMenu(UINT flags, UINT id = 0, const std::string& text = {});
    // MF_GRAYED / MF_DISABLED / MF_ENABLED (0) of an item by its id.
    UINT EnableMenuItem(UINT id, UINT enable);
    UINT CheckMenuItem(UINT id, UINT check);
    UINT GetMenuItemCount() const { return static_cast<UINT>(m_items.size()); }
    BOOL DestroyMenu();
    const std::vector<Item>& GetItems() const { return m_items; }

    // Shows the menu at a screen point until the user chooses or leaves it. With TPM_RETURNCMD the
    // chosen item's id (0: none); otherwise the choice goes to `owner` as a command (a dialog's
    // OnCommand) and the result is TRUE when one was chosen. Grayed or disabled items cannot be chosen.
    BOOL TrackPopupMenu(UINT flags, int x, int y, CWnd* owner);

private:
    std::vector<Item> m_items;
};
