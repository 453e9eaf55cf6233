/*
 * Holds menu items as a plain list and builds a Qt popup from it each time one is shown, so
 * changes to an item appear at the next showing. TrackPopupMenu takes the choice from the hook
 * when one is set, otherwise from the popup, checks it against the list, and then returns the id
 * or sends it to the owning dialog as a command.
 */
#include "platform/ui/menu.h"

#include <QAction>
#include <QMenu>

#include "platform/ui/dialog.h"
#include "platform/ui/menu_hooks.h"
#include "platform/ui/qt_text.h"
#include "platform/ui/ui_application.h"

namespace platform::ui::detail {

PopupMenuHook& GetPopupMenuHook() {
    static PopupMenuHook hook;
    return hook;
}

}  // namespace platform::ui::detail

BOOL CMenu::CreatePopupMenu() {
    m_items.clear();
    return TRUE;
}

BOOL CMenu::AppendMenu(UINT flags, UINT id, const std::string& text) {
    m_items.push_back(
        {flags, (flags & MF_SEPARATOR) ? 0 : id, (flags & MF_SEPARATOR) ? std::string() : text});
    return TRUE;
}

// Changes only the first item with that id and returns its earlier grayed and disabled bits, or -1
// as a UINT when none matches. Enabling (0) an item with flags 0x9, checked and grayed, leaves 0x8
// and returns 0x1.
UINT CMenu::EnableMenuItem(UINT id, UINT enable) {
    for (Item& item : m_items) {
        if (item.id == id && !(item.flags & MF_SEPARATOR)) {
            const UINT before = item.flags & (MF_GRAYED | MF_DISABLED);
            item.flags = (item.flags & ~(MF_GRAYED | MF_DISABLED)) | (enable & (MF_GRAYED | MF_DISABLED));
            return before;
        }
    }
    return static_cast<UINT>(-1);
}

UINT CMenu::CheckMenuItem(UINT id, UINT check) {
    for (Item& item : m_items) {
        if (item.id == id && !(item.flags & MF_SEPARATOR)) {
            const UINT before = item.flags & MF_CHECKED;
            item.flags = (item.flags & ~MF_CHECKED) | (check & MF_CHECKED);
            return before;
        }
    }
    return static_cast<UINT>(-1);
}

BOOL CMenu::DestroyMenu() {
    m_items.clear();
    return TRUE;
}

BOOL CMenu::TrackPopupMenu(UINT flags, int x, int y, CWnd* owner) {
    UINT chosen = 0;
    if (auto& hook = platform::ui::detail::GetPopupMenuHook()) {
        chosen = hook(*this, x, y);
    } else if (platform::ui::EnsureUiApplication()) {
        QMenu menu(owner ? owner->GetWidget() : nullptr);
        for (const Item& item : m_items) {
            if (item.flags & MF_SEPARATOR) {
                menu.addSeparator();
                continue;
            }
            QAction* action = menu.addAction(platform::ui::ToQt(item.text));
            action->setData(item.id);
            action->setEnabled(!(item.flags & (MF_GRAYED | MF_DISABLED)));
            action->setCheckable((item.flags & MF_CHECKED) != 0);
            action->setChecked((item.flags & MF_CHECKED) != 0);
        }
        // Leaving the popup without a choice gives a null action, and chosen stays 0.
        if (QAction* action = menu.exec(QPoint(x, y))) chosen = action->data().toUInt();
    }
    // Only an item that is there and enabled can be chosen.
    bool offered = false;
    // The hook can answer with an arbitrary id, so its choice is checked here as well. An id of 0
    // means no choice, even if an item carries it.
    for (const Item& item : m_items)
        if (chosen != 0 && item.id == chosen && !(item.flags & (MF_SEPARATOR | MF_GRAYED | MF_DISABLED))) offered = true;
    if (!offered) chosen = 0;
    if (flags & TPM_RETURNCMD) return static_cast<BOOL>(chosen);
    if (chosen == 0) return FALSE;
    // An owner that is null or not a CDialog receives no command, yet the result is still TRUE.
    if (auto* dialog = dynamic_cast<CDialog*>(owner)) dialog->OnCommand(static_cast<int>(chosen));
    return TRUE;
}
