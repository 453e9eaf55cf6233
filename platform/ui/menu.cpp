#include "platform/ui/menu.h"

BOOL CMenu::AppendMenu(UINT flags, UINT id, const std::string& text) {
    m_items.push_back(
        {flags, (flags & MF_SEPARATOR) ? 0 : id, (flags & MF_SEPARATOR) ? std::string() : text});
    return TRUE;
}
