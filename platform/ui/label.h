// CLabel: a static text of a dialog that can be shown in bold and can act as a link: drawn as a
// link (underlined, in the link colour, with the pointing hand or the cursor the program sets), and
// a click on it reaches the dialog as the command of the label's id. Its text stays plain text;
// besides bold only a larger height (a heading's) and a tool tip.
#pragma once

#include <functional>
#include <string>

#include "platform/ui/cursor.h"
#include "platform/ui/wnd.h"

class CLabel : public CWnd {
public:
    // `notify` hands a click to the dialog that owns the label.
    CLabel(QWidget* widget, int id, std::function<void()> notify);

    CLabel& SetFontBold(BOOL bold);
    // The font's height in pixels (a heading's).
    CLabel& SetFontHeight(int pixels);
    // The text shown while the pointer rests on the label; empty for none.
    CLabel& SetToolTip(const std::string& text);
    std::string GetToolTip() const;
    // With notifyParent a click on the link is the dialog's command of the label's id; without it
    // the label looks like a link and a click does nothing.
    CLabel& SetLink(BOOL link, BOOL notifyParent);
    BOOL IsLink() const { return m_bLink; }
    // The pointer over the label from now on, link or not (the program's link cursors; the arrow
    // over a link that must not be clicked). Null: the pointing hand over a link, else the arrow.
    CLabel& SetLinkCursor(HCURSOR cursor);
    // The shape the pointer takes over the label.
    platform::ui::CursorShape GetCursorShape() const;

    // A user's click on the label (called by the framework and by the test driver).
    void OnClicked();

private:
    std::function<void()> m_notify;
    BOOL m_bLink = FALSE;
    BOOL m_bNotifyParent = FALSE;
    HCURSOR m_hCursor = nullptr;

    void ApplyCursor();
};
