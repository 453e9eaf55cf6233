// CPropertySheet and CPropertyPage: a dialog of pages, one shown at a time, chosen by tabs or, in
// wizard mode, walked through with Back and Next to Finish.
// - A page's windows are made when it is first shown and live until the sheet's windows go.
// - Leaving a page asks its OnKillActive (FALSE keeps it), entering one its OnSetActive (FALSE
//   keeps the page before).
// - OK and Apply ask the active page's OnKillActive, then every page that was shown OnApply (FALSE
//   keeps the sheet open on that page); OK then ends with IDOK, Apply is enabled only while a page is
//   modified (SetModified). Cancel asks every shown page OnQueryCancel, then calls OnReset.
// - Wizard: Next and Back ask the page (OnWizardNext / OnWizardBack: 0 the neighbour, -1 stay, or
//   the template id of the page to go to); Finish asks OnWizardFinish and ends with ID_WIZFINISH.
//   Pages choose the buttons with SetWizardButtons.
// - Made with Create and WS_CHILD, the sheet is a child window of another dialog: tabs only, no
//   buttons; Escape and Enter go to that dialog.
// - The tabs stack in rows when one row does not hold them all (every tab stays in sight); the sheet
//   is then taller by those rows, and grows or shrinks when a tab's text changes the rows it needs.
#pragma once

#include <QPointer>
#include <QSize>
#include <QStackedWidget>
#include <string>
#include <vector>

#include "platform/ui/dialog.h"
#include "platform/ui/sheet_tabs.h"

class CPropertySheet;

// Ids of the sheet's buttons.
inline constexpr int ID_APPLY_NOW = 0x3021;
inline constexpr int ID_WIZBACK = 0x3023;
inline constexpr int ID_WIZNEXT = 0x3024;
inline constexpr int ID_WIZFINISH = 0x3025;

// SetWizardButtons flags.
inline constexpr DWORD PSWIZB_BACK = 0x1;
inline constexpr DWORD PSWIZB_NEXT = 0x2;
inline constexpr DWORD PSWIZB_FINISH = 0x4;
inline constexpr DWORD PSWIZB_DISABLEDFINISH = 0x8;

// PressButton's buttons.
inline constexpr int PSBTN_BACK = 0;
inline constexpr int PSBTN_NEXT = 1;
inline constexpr int PSBTN_FINISH = 2;
inline constexpr int PSBTN_OK = 3;
inline constexpr int PSBTN_APPLYNOW = 4;
inline constexpr int PSBTN_CANCEL = 5;

// Window styles of Create.
inline constexpr DWORD WS_CHILD = 0x40000000;
inline constexpr DWORD WS_TABSTOP = 0x00010000;
inline constexpr DWORD WS_EX_CONTROLPARENT = 0x00010000;

class CPropertyPage : public CDialog {
public:
    // The caption is the tab's text; the template's title when empty.
    explicit CPropertyPage(DialogTemplate dialogTemplate, const std::string& caption = {});
    // A page that goes before its sheet leaves it.
    ~CPropertyPage() override;

    std::string GetCaption() const { return m_caption; }
    CPropertySheet* GetSheet() const { return m_sheet; }
    // A modified page enables the sheet's Apply button.
    void SetModified(BOOL changed = TRUE);
    BOOL IsModified() const { return m_modified; }

    virtual BOOL OnSetActive();
    virtual BOOL OnKillActive();
    // Default: OnOK, TRUE.
    virtual BOOL OnApply();
    // Default: OnCancel.
    virtual void OnReset();
    virtual BOOL OnQueryCancel();
    virtual LRESULT OnWizardBack();
    virtual LRESULT OnWizardNext();
    virtual BOOL OnWizardFinish();

    // OK and Cancel of a page go to its sheet.
    BOOL OnCommand(int id) override;

protected:
    // What OK and Cancel of the sheet do for this page; nothing by default.
    void OnOK() override;
    void OnCancel() override;

private:
    friend class CPropertySheet;
    std::string m_caption;
    CPropertySheet* m_sheet = nullptr;
    BOOL m_modified = FALSE;
};

// The texts of the sheet's tabs.
class CTabCtrl {
public:
    explicit CTabCtrl(CPropertySheet& sheet) : m_sheet(sheet) {}
    int GetItemCount() const;
    int GetCurSel() const;
    std::string GetItemText(int index) const;
    BOOL SetItemText(int index, const std::string& text);

private:
    CPropertySheet& m_sheet;
};

class CPropertySheet : public CDialog {
public:
    explicit CPropertySheet(const std::string& caption, CWnd* parent = nullptr, UINT selectPage = 0);
    ~CPropertySheet() override;

    // Pages are the caller's (either may go first); a page belongs to one sheet.
    void AddPage(CPropertyPage* page);
    void RemovePage(CPropertyPage* page);
    int GetPageCount() const { return static_cast<int>(m_pages.size()); }
    CPropertyPage* GetPage(int index) const;
    int GetPageIndex(const CPropertyPage* page) const;
    CPropertyPage* GetActivePage() const;
    int GetActiveIndex() const { return m_active; }
    // Before the windows exist it chooses the start page.
    BOOL SetActivePage(int index);
    BOOL SetActivePage(CPropertyPage* page);

    void SetTitle(const std::string& title);
    void SetWizardMode() { m_wizard = true; }
    bool IsWizard() const { return m_wizard; }
    void SetWizardButtons(DWORD flags);
    DWORD GetWizardButtons() const { return m_wizardButtons; }
    void SetFinishText(const std::string& text);
    BOOL PressButton(int button);
    CTabCtrl* GetTabControl() { return &m_tabs; }

    // Modal: IDOK, IDCANCEL, ID_WIZFINISH; -1 without a desktop.
    int DoModal() override;
    // With WS_CHILD a child window of `parent` (a running dialog); otherwise a modeless dialog.
    BOOL Create(CWnd* parent, DWORD style, DWORD exStyle = 0);
    using CDialog::Create;

    BOOL OnCommand(int id) override;

    // The facade's own: what the page's SetModified tells its sheet.
    void PageModified();
    // The facade's own: the tabs, for the test driver's clicks.
    platform::ui::detail::SheetTabs* TabBar() const { return m_tabBar; }

protected:
    void PreInitDialog() override;

private:
    friend class CTabCtrl;
    DialogTemplate SheetTemplate(bool child) const;
    void UpdateButtons();
    // Places the tabs, the pages and the buttons, and sizes the sheet to hold them.
    void LayOut();
    // Shows the page (making its windows at first); false when it refused or does not exist.
    bool Activate(int index);
    // Leaves the active page for another; false when either refused.
    bool Move(int index);
    int IndexOfTemplate(LRESULT templateId) const;
    bool ApplyAll();
    bool QueryCancelAll();
    void ResetAll();

    std::string m_caption;
    std::vector<CPropertyPage*> m_pages;
    std::vector<std::string> m_tabTexts;
    int m_active = 0;
    bool m_wizard = false;
    bool m_child = false;
    DWORD m_wizardButtons = PSWIZB_BACK | PSWIZB_NEXT;
    std::string m_finishText;
    QPointer<platform::ui::detail::SheetTabs> m_tabBar;
    // The pages' area (the largest page with its frame).
    QSize m_pagesSize;
    QPointer<QStackedWidget> m_stack;
    CTabCtrl m_tabs{*this};
    bool m_switching = false;
};
