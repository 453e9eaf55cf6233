// CDialog: a dialog made from a DialogTemplate, modal or modeless. DoModal makes its windows, calls
// DoDataExchange and OnInitDialog, runs until EndDialog and returns the result; Create makes them
// for a program that pumps its own loop (messages.h) and DestroyWindow ends them. Button clicks
// arrive as OnCommand with the control id, window-menu items as OnSysCommand, key presses in the
// dialog first as PreTranslateMessage. What a dialog hands back it keeps in its own members.
#pragma once

#include <QPointer>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/dialog_template.h"
#include "platform/ui/menu.h"
#include "platform/ui/wnd.h"

class QDialog;

class CDialog : public CWnd {
public:
    // Without a parent the dialog belongs to the dialog that is running when it starts, if any.
    explicit CDialog(DialogTemplate dialogTemplate, CWnd* parent = nullptr);
    ~CDialog() override;

    int GetTemplateId() const { return m_template.id; }
    const DialogTemplate& GetTemplate() const { return m_template; }
    // -1 when the dialog cannot be shown (no desktop).
    virtual int DoModal();
    // The dialog modeless: made, initialised and (with kDlgVisible) shown; FALSE without a desktop.
    virtual BOOL Create(CWnd* parent = nullptr);
    BOOL DestroyWindow() override;
    // Modal: ends DoModal with the result. Modeless: hides the dialog and keeps the result.
    void EndDialog(int result);
    int GetResult() const { return m_result; }
    // Whether DoModal is running and EndDialog has not been called yet.
    bool IsRunning() const { return m_running && !m_ended; }

    CWnd* GetDlgItem(int id) const;
    void CheckDlgButton(int id, UINT check);
    UINT IsDlgButtonChecked(int id) const;
    void CheckRadioButton(int firstId, int lastId, int checkId);
    // The checked radio button between the two ids; 0 when none is checked.
    int GetCheckedRadioButton(int firstId, int lastId) const;
    void SetDlgItemText(int id, const std::string& text);
    std::string GetDlgItemText(int id) const;

    // Dialog units of the dialog's font in pixels, as on Windows (the dialog must exist).
    void MapDialogRect(CRect* rect) const;

    // The window menu; items appended to it are offered while the dialog runs.
    CMenu* GetSystemMenu(BOOL revert);

    // Called by the framework (and by the test driver, as a user's action would).
    virtual BOOL OnCommand(int id);
    virtual void OnSysCommand(UINT id);
    // The text of a one-line edit changed, by the user or by the program (EN_CHANGE).
    virtual void OnEditChange(int id);
    // A user chose an entry of a drop-down list (CBN_SELCHANGE); the program's own SetCurSel tells nobody.
    virtual void OnSelChange(int id);
    // A notification of a common control (tree: TVN_SELCHANGED, NM_DBLCLK, NM_RCLICK,
    // TVN_CHECKCHANGED), as WM_NOTIFY brings it; TRUE when handled.
    virtual BOOL OnNotify(int id, UINT code);
    // A user moved a slider (WM_HSCROLL / WM_VSCROLL of a track bar): the code and the new position.
    virtual void OnHScroll(UINT code, UINT position, CWnd* control);
    virtual void OnVScroll(UINT code, UINT position, CWnd* control);

    // The facade's own: makes the dialog's windows as a child window of `parent` inside
    // `container` (the parent's own window when null), initialises and shows it, as a property
    // sheet shows its pages. The windows go with DestroyWindow, or before the parent's own go.
    BOOL CreateAsChild(CDialog* parent, QWidget* container = nullptr);
    bool IsChildDialog() const { return m_childOf != nullptr; }
    // The facade's own: a control that a CWnd of the system's code took over (SubclassDlgItem).
    void Attach(int id, CWnd* control) { m_attached[id] = control; }

    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

protected:
    // A template of the dialog's own making (a property sheet's, from its pages); before the windows.
    void SetTemplate(DialogTemplate dialogTemplate) { m_template = std::move(dialogTemplate); }
    // Runs once the windows exist, before DoDataExchange (a base class arranging its windows).
    virtual void PreInitDialog();
    // Binds controls to members (SubclassDlgItem); runs before OnInitDialog.
    virtual void DoDataExchange();
    virtual BOOL OnInitDialog();
    virtual void OnOK();
    virtual void OnCancel();

private:
    void MakeWindows(CWnd* parent, QWidget* container = nullptr);
    void CreateControls();
    void ReleaseWindows();

    DialogTemplate m_template;
    CWnd* m_parent;
    // Owned: deleted when the windows are released (a child dialog's before its parent's go).
    QPointer<QDialog> m_dialog;
    CDialog* m_childOf = nullptr;
    std::vector<CDialog*> m_childDialogs;
    std::map<int, std::unique_ptr<CWnd>> m_controls;
    std::map<int, CWnd*> m_attached;
    bool m_modeless = false;
    CMenu m_systemMenu;
    int m_result = IDCANCEL;
    bool m_running = false;
    bool m_ended = false;
};
