// CWnd: one window as the system's code sees it: a dialog, one of its controls, or a child window
// the code made itself. It has an id, a text, enabled and shown state, a rectangle, and it takes
// messages: sent ones at once (WindowProc), posted ones and timers when the UI thread pumps. A window
// that paints itself overrides OnPaint and OnEraseBkgnd. It does not own the widget behind it; the
// dialog (or its parent window) does.
#pragma once

#include <QPointer>
#include <QWidget>
#include <string>

#include "platform/ui/gdi.h"
#include "platform/ui/messages.h"
#include "platform/ui/picture.h"
#include "platform/ui/ui_types.h"

inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOWNORMAL = 1;
inline constexpr int SW_SHOWMAXIMIZED = 3;
inline constexpr int SW_SHOWNOACTIVATE = 4;
inline constexpr int SW_SHOW = 5;
inline constexpr int SW_MINIMIZE = 6;
inline constexpr int SW_SHOWMINNOACTIVE = 7;
inline constexpr int SW_RESTORE = 9;

// SetWindowPos flags.
inline constexpr UINT SWP_NOSIZE = 0x0001;
inline constexpr UINT SWP_NOMOVE = 0x0002;
inline constexpr UINT SWP_NOZORDER = 0x0004;
inline constexpr UINT SWP_NOACTIVATE = 0x0010;

// Styles of child windows made in code.
inline constexpr DWORD WS_BORDER = 0x00800000;
inline constexpr DWORD WS_VISIBLE = 0x10000000;

class CWnd {
public:
    CWnd() = default;
    CWnd(QWidget* widget, int id) : m_widget(widget), m_id(id) {}
    virtual ~CWnd();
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
    // Whether the top-level window is minimised.
    BOOL IsIconic() const;
    // Brings the top-level window to the front of the process's windows and activates it.
    BOOL SetForegroundWindow();
    // Gives the window the keyboard focus within its dialog.
    void SetFocus();
    // Multi-line edits take and give CR LF line ends, as on Windows.
    void SetWindowText(const std::string& text);
    std::string GetWindowText() const;
    int MessageBox(const std::string& text, const std::string& caption = {}, UINT type = MB_OK) const;
    // The window's large (title bar, task switcher) or small icon; gives the one set before.
    HICON SetIcon(HICON icon, BOOL bigIcon);
    HICON GetIcon(BOOL bigIcon) const { return bigIcon ? m_bigIcon : m_smallIcon; }

    // The window's rectangle on the screen, and its client area (from 0, 0).
    void GetWindowRect(CRect* rect) const;
    void GetClientRect(CRect* rect) const;
    // A point from the screen into the client area and back.
    void ScreenToClient(CPoint* point) const;
    void ClientToScreen(CPoint* point) const;
    // Top-level windows take screen positions, child windows positions in their parent's client area.
    BOOL MoveWindow(int x, int y, int cx, int cy, BOOL repaint = TRUE);
    // `insertAfter` wndTopMost puts a top-level window above all windows that are not top-most and
    // keeps it there, wndNoTopMost puts it back among them (unless SWP_NOZORDER); any other place in
    // the stacking order is not kept.
    BOOL SetWindowPos(const CWnd* insertAfter, int x, int y, int cx, int cy, UINT flags);
    static const CWnd* const wndTopMost;
    static const CWnd* const wndNoTopMost;
    CWnd* GetParent() const { return m_parent; }
    // Moves every child window by (dx, dy), keeping its size; `except` stays where it is.
    void MoveChildWindows(int dx, int dy, const CWnd* except = nullptr);
    // The window's font (a dialog's is the one its controls inherit).
    CFontSpec GetFont() const;

    // Messages. SendMessage runs WindowProc at once (UI thread only); PostMessage queues it for the
    // next pump and gives FALSE for a window that does not exist.
    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    // Key messages before a control sees them; TRUE swallows the message. Dialogs get those of their
    // controls.
    virtual BOOL PreTranslateMessage(MSG* msg);

    // Timers on the platform clock: OnTimer(id) every `elapse` ms while the UI thread pumps. A timer
    // with the id of a running one restarts it.
    UINT_PTR SetTimer(UINT_PTR id, UINT elapse);
    BOOL KillTimer(UINT_PTR id);

    // Repaints at the next pump (Invalidate: all of the client area, InvalidateRect: that part of
    // it) or at once (UpdateWindow).
    void Invalidate(BOOL erase = TRUE);
    void InvalidateRect(const CRect& rect, BOOL erase = TRUE);
    void UpdateWindow();

    // Takes over the control of a dialog by id (the control must be a painted one, ControlKind::Painted):
    // from then on its painting, mouse and text go to this object.
    BOOL SubclassDlgItem(UINT id, CWnd* parent);
    // Makes a painted child window of `parent` (WS_VISIBLE, WS_BORDER).
    BOOL CreateChild(CWnd* parent, const CRect& rect, UINT id, DWORD style);
    virtual BOOL DestroyWindow();

    // The facade's own access to the widget behind the window.
    QWidget* GetWidget() const { return m_widget; }
    // The facade's own: the dialog sets the parent of the controls it makes.
    void SetParentWnd(CWnd* parent) { m_parent = parent; }

    // What the window does with a message; the default dispatches to the On... handlers below.
    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    virtual void OnTimer(UINT_PTR id);
    virtual void OnPaint(CDC& dc);
    // TRUE when the background was drawn; FALSE leaves the window's own (the parent's, for a child).
    virtual BOOL OnEraseBkgnd(CDC& dc);
    // True for a window whose OnPaint covers all of its client area: what lies beneath it is not
    // painted first. Asked when the window is made or subclassed.
    virtual bool PaintsWholeClientArea() const { return false; }
    virtual void OnLButtonDown(UINT flags, CPoint point);
    virtual void OnLButtonUp(UINT flags, CPoint point);
    virtual void OnMouseMove(UINT flags, CPoint point);
    virtual void OnClose();

protected:
    QPointer<QWidget> m_widget;
    int m_id = 0;
    CWnd* m_parent = nullptr;

private:
    HICON m_bigIcon = nullptr;
    HICON m_smallIcon = nullptr;
};
