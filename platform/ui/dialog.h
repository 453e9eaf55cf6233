// CDialog: a modal dialog made from a DialogTemplate. DoModal makes its windows, calls
// OnInitDialog, runs until EndDialog and returns the result; button clicks arrive as OnCommand
// with the control id, window-menu items as OnSysCommand. The windows exist only during DoModal;
// what a dialog hands back it keeps in its own members.
#pragma once

#include <map>
#include <memory>
#include <string>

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
    // -1 when the dialog cannot be shown (no desktop).
    virtual int DoModal();
    void EndDialog(int result);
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

    // The window menu; items appended to it are offered while the dialog runs.
    CMenu* GetSystemMenu(BOOL revert);

    // Called by the framework (and by the test driver, as a user's action would).
    virtual BOOL OnCommand(int id);
    virtual void OnSysCommand(UINT id);

protected:
    virtual BOOL OnInitDialog();
    virtual void OnOK();
    virtual void OnCancel();

private:
    void CreateControls();

    DialogTemplate m_template;
    CWnd* m_parent;
    std::unique_ptr<QDialog> m_dialog;
    std::map<int, std::unique_ptr<CWnd>> m_controls;
    CMenu m_systemMenu;
    int m_result = IDCANCEL;
    bool m_running = false;
    bool m_ended = false;
};
