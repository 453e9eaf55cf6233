// A user who presses a wizard's close box once the platform clock has moved on by a while: a timer
// of a hidden child window of the wizard, so that it fires in whatever loop runs the wizard's
// messages then (an update's own, in the middle of a run). Test code only.
#pragma once

#include <functional>
#include <string>

#include "platform/ui/property_sheet.h"

namespace testing_support {

class CloseBoxLater : public CWnd {
public:
    // `before` runs first (a picture of the page, say); the close box follows.
    CloseBoxLater(CPropertySheet& sheet, UINT ms, std::function<void()> before = {})
        : m_sheet(sheet), m_before(std::move(before)) {
        CreateChild(&sheet, CRect{0, 0, 1, 1}, kId, 0);
        SetTimer(1, ms);
    }
    void OnTimer(UINT_PTR id) override {
        KillTimer(id);
        pageWhenClosed = m_sheet.GetActivePage()->GetTemplateId();
        if (m_before) m_before();
        m_sheet.SendMessage(WM_CLOSE);
    }
    // The active page's template when the close box was pressed (0: not yet).
    int pageWhenClosed = 0;

private:
    static constexpr UINT kId = 0x7F00;
    CPropertySheet& m_sheet;
    std::function<void()> m_before;
};

}  // namespace testing_support
