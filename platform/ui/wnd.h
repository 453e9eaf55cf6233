// CWnd: one window of a dialog (the dialog itself or one of its controls) as the system's code
// sees it: id, text, enabled and shown state. It does not own the window; the dialog does.
#pragma once

#include <string>

#include "platform/ui/picture.h"
#include "platform/ui/ui_types.h"

class QWidget;

inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOW = 5;

class CWnd {
public:
    CWnd() = default;
    CWnd(QWidget* widget, int id) : m_widget(widget), m_id(id) {}
    virtual ~CWnd() = default;
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;

    HWND GetSafeHwnd() const { return m_widget ? reinterpret_cast<HWND>(const_cast<CWnd*>(this)) : nullptr; }
    static CWnd* FromHandle(HWND hwnd) { return reinterpret_cast<CWnd*>(hwnd); }

    int GetDlgCtrlID() const { return m_id; }
    // The previous state: nonzero when the window was disabled.
    BOOL EnableWindow(BOOL enable = TRUE);
    BOOL IsWindowEnabled() const;
    BOOL ShowWindow(int command);
    // Whether the window itself is shown (not hidden), whether or not its dialog is on screen yet.
    BOOL IsWindowVisible() const;
    // Multi-line edits take and give CR LF line ends, as on Windows.
    void SetWindowText(const std::string& text);
    std::string GetWindowText() const;
    int MessageBox(const std::string& text, const std::string& caption = {}, UINT type = MB_OK) const;
    // The window's large (title bar, task switcher) or small icon; gives the one set before.
    HICON SetIcon(HICON icon, BOOL bigIcon);
    HICON GetIcon(BOOL bigIcon) const { return bigIcon ? m_bigIcon : m_smallIcon; }

    // The facade's own access to the widget behind the window.
    QWidget* GetWidget() const { return m_widget; }

protected:
    QWidget* m_widget = nullptr;
    int m_id = 0;

private:
    HICON m_bigIcon = nullptr;
    HICON m_smallIcon = nullptr;
};
