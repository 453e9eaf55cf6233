/*
 * Runs a dialog of several pages, shown through tabs or as a wizard. m_pages, m_tabTexts, the tab
 * bar and the page stack are parallel, so adding or removing a page must change them at the same
 * index. PreInitDialog builds the tab bar and an empty container per page; Activate has the page's
 * windows made in its container on first entry. Tab clicks, wizard steps and SetActivePage on a
 * live sheet go through Move, which asks the page being left before Activate asks the new one.
 * m_switching marks the sheet's own tab changes, so the tab callback ignores them. Button commands
 * arrive in OnCommand.
 */
#include "platform/ui/property_sheet.h"

#include <QStackedWidget>
#include <QWidget>
#include <algorithm>

#include "platform/ui/message_box.h"
#include "platform/ui/qt_text.h"

namespace {

using platform::ui::FromQt;
using platform::ui::ToQt;

constexpr int kMargin = 7;  // pixels around the pages and between the buttons
constexpr int kButtonCx = 50, kButtonCy = 14;  // dialog units, as the sheet's buttons on Windows

}  // namespace

// ---- the page

CPropertyPage::CPropertyPage(DialogTemplate dialogTemplate, const std::string& caption)
    : CDialog(dialogTemplate), m_caption(caption.empty() ? dialogTemplate.title : caption) {}

CPropertyPage::~CPropertyPage() {
    // By now the derived page is already destroyed, so handlers called from RemovePage are the
    // ones of CPropertyPage; its OnKillActive returns TRUE and cannot hold up the removal.
    if (m_sheet) m_sheet->RemovePage(this);
}

void CPropertyPage::SetModified(BOOL changed) {
    m_modified = changed;
    if (m_sheet) m_sheet->PageModified();
}

BOOL CPropertyPage::OnSetActive() { return TRUE; }
BOOL CPropertyPage::OnKillActive() { return TRUE; }
// OnOK is reached from here, so a page that overrides OnApply without calling this version gets no
// OnOK.
BOOL CPropertyPage::OnApply() {
    OnOK();
    return TRUE;
}
void CPropertyPage::OnReset() { OnCancel(); }
BOOL CPropertyPage::OnQueryCancel() { return TRUE; }
LRESULT CPropertyPage::OnWizardBack() { return 0; }
LRESULT CPropertyPage::OnWizardNext() { return 0; }
BOOL CPropertyPage::OnWizardFinish() { return TRUE; }
void CPropertyPage::OnOK() {}
void CPropertyPage::OnCancel() {}

BOOL CPropertyPage::OnCommand(int id) {
    // Needs a sheet: a page that belongs to none leaves OK and Cancel to CDialog like other ids.
    if ((id == IDOK || id == IDCANCEL) && m_sheet) return m_sheet->OnCommand(id);
    return CDialog::OnCommand(id);
}

// ---- the tabs

int CTabCtrl::GetItemCount() const { return m_sheet.GetPageCount(); }

int CTabCtrl::GetCurSel() const { return m_sheet.GetActiveIndex(); }

std::string CTabCtrl::GetItemText(int index) const {
    if (index < 0 || index >= GetItemCount()) return {};
    return m_sheet.m_tabTexts[static_cast<std::size_t>(index)];
}

// Works before the windows exist too: the text is kept in m_tabTexts, from which PreInitDialog
// fills the tab bar. The page's own caption stays as it was.
BOOL CTabCtrl::SetItemText(int index, const std::string& text) {
    if (index < 0 || index >= GetItemCount()) return FALSE;
    m_sheet.m_tabTexts[static_cast<std::size_t>(index)] = text;
    if (m_sheet.m_tabBar) {
        m_sheet.m_tabBar->setTabText(index, ToQt(text));
        // Another text may need another number of rows.
        m_sheet.LayOut();
    }
    return TRUE;
}

// ---- the sheet

CPropertySheet::CPropertySheet(const std::string& caption, CWnd* parent, UINT selectPage)
    : CDialog(DialogTemplate{}, parent), m_caption(caption), m_active(static_cast<int>(selectPage)) {}

CPropertySheet::~CPropertySheet() {
    // Pages may outlive the sheet; without this their destructors would call RemovePage on a sheet
    // that is gone.
    for (CPropertyPage* page : m_pages) page->m_sheet = nullptr;
}

void CPropertySheet::AddPage(CPropertyPage* page) {
    // A page that already has a sheet, this one included, is silently ignored, so no page is
    // listed twice.
    if (page == nullptr || page->m_sheet != nullptr) return;
    page->m_sheet = this;
    m_pages.push_back(page);
    m_tabTexts.push_back(page->GetCaption());
    if (m_stack) {
        // On a live sheet only the empty container is added, at the same index as the page; the
        // page's windows wait for Activate.
        auto* container = new QWidget(m_stack);
        m_stack->addWidget(container);
        m_tabBar->addTab(ToQt(page->GetCaption()));
        LayOut();
    }
}

void CPropertySheet::RemovePage(CPropertyPage* page) {
    const int index = GetPageIndex(page);
    if (index < 0) return;
    // Leaves the active page while the indices still match. The neighbour before it takes over, or
    // page 1 when page 0 goes.
    if (index == m_active && GetWidget() && m_pages.size() > 1) Move(index == 0 ? 1 : index - 1);
    page->DestroyWindow();
    page->m_sheet = nullptr;
    m_pages.erase(m_pages.begin() + index);
    m_tabTexts.erase(m_tabTexts.begin() + index);
    if (m_stack) {
        // Removing a tab can change the tab bar's current index, which must not be taken for a
        // click. The old value is put back instead of false, so a call made during another switch
        // does not lift that guard early.
        const bool switching = m_switching;
        m_switching = true;
        QWidget* container = m_stack->widget(index);
        m_stack->removeWidget(container);
        delete container;
        m_tabBar->removeTab(index);
        m_switching = switching;
        LayOut();
    }
    // The pages behind the removed one moved down by one. With page 2 active, removing page 0
    // makes it 1; when active page 0 goes, Move has made 1 active and this turns it into 0, the
    // same page. The clamp leaves 0 for an empty sheet, where GetActivePage returns nullptr.
    if (index < m_active) --m_active;
    m_active = std::clamp(m_active, 0, std::max(0, GetPageCount() - 1));
}

CPropertyPage* CPropertySheet::GetPage(int index) const {
    return index >= 0 && index < GetPageCount() ? m_pages[static_cast<std::size_t>(index)] : nullptr;
}

int CPropertySheet::GetPageIndex(const CPropertyPage* page) const {
    const auto it = std::find(m_pages.begin(), m_pages.end(), page);
    return it == m_pages.end() ? -1 : static_cast<int>(it - m_pages.begin());
}

CPropertyPage* CPropertySheet::GetActivePage() const { return GetPage(m_active); }

BOOL CPropertySheet::SetActivePage(int index) {
    if (index < 0 || index >= GetPageCount()) return FALSE;
    // Without windows no page is asked anything; the index is only stored, and PreInitDialog
    // enters that page.
    if (!GetWidget()) {
        m_active = index;
        return TRUE;
    }
    return Move(index) ? TRUE : FALSE;
}

// A page of another sheet, or nullptr, gives index -1 and so FALSE.
BOOL CPropertySheet::SetActivePage(CPropertyPage* page) { return SetActivePage(GetPageIndex(page)); }

void CPropertySheet::SetTitle(const std::string& title) {
    m_caption = title;
    if (GetWidget() && !m_child) SetWindowText(title);
}

void CPropertySheet::SetWizardButtons(DWORD flags) {
    m_wizardButtons = flags;
    UpdateButtons();
}

void CPropertySheet::SetFinishText(const std::string& text) {
    m_finishText = text;
    // There is no Finish button before the windows exist or outside wizard mode; the stored text
    // is then used by the next SheetTemplate.
    if (CWnd* finish = GetDlgItem(ID_WIZFINISH)) finish->SetWindowText(text);
}

BOOL CPropertySheet::PressButton(int button) {
    // Indexed by the PSBTN_ values, so the order must match them: PSBTN_APPLYNOW is 4 and picks
    // ID_APPLY_NOW. The command goes straight to OnCommand, whatever the button's enabled state.
    static constexpr int kIds[] = {ID_WIZBACK, ID_WIZNEXT, ID_WIZFINISH, IDOK, ID_APPLY_NOW, IDCANCEL};
    if (button < 0 || button > PSBTN_CANCEL) return FALSE;
    return OnCommand(kIds[button]);
}

DialogTemplate CPropertySheet::SheetTemplate(bool child) const {
    DialogTemplate sheet;
    sheet.title = m_caption;
    // A child sheet has no buttons, which is why LayOut and UpdateButtons test m_child before they
    // use GetDlgItem's result.
    if (child) return sheet;
    // The buttons; PreInitDialog places them under the pages once their size is known in pixels.
    const platform::ui::StandardButtonTexts texts = platform::ui::GetStandardButtonTexts();
    if (m_wizard) {
        sheet.controls = {
            {ControlKind::PushButton, ID_WIZBACK, texts.back, 0, 0, kButtonCx, kButtonCy},
            {ControlKind::DefPushButton, ID_WIZNEXT, texts.next, 0, 0, kButtonCx, kButtonCy},
            {ControlKind::DefPushButton, ID_WIZFINISH, m_finishText.empty() ? texts.finish : m_finishText, 0, 0,
             kButtonCx, kButtonCy, kStyleHidden},
            {ControlKind::PushButton, IDCANCEL, texts.cancel, 0, 0, kButtonCx, kButtonCy},
        };
    } else {
        sheet.controls = {
            {ControlKind::DefPushButton, IDOK, texts.ok, 0, 0, kButtonCx, kButtonCy},
            {ControlKind::PushButton, IDCANCEL, texts.cancel, 0, 0, kButtonCx, kButtonCy},
            {ControlKind::PushButton, ID_APPLY_NOW, texts.apply, 0, 0, kButtonCx, kButtonCy, kStyleDisabled},
        };
    }
    return sheet;
}

void CPropertySheet::PreInitDialog() {
    QWidget* window = GetWidget();
    // The pages' area: as large as the largest page.
    CRect largest{0, 0, 0, 0};
    // Width and height are taken separately: pages of 160 x 80 and 100 x 120 dialog units give an
    // area of 160 x 120.
    for (CPropertyPage* page : m_pages) {
        largest.right = std::max(largest.right, page->GetTemplate().cx);
        largest.bottom = std::max(largest.bottom, page->GetTemplate().cy);
    }
    MapDialogRect(&largest);
    m_pagesSize = QSize(largest.Width() + 4, largest.Height() + 4);
    m_tabBar = new platform::ui::detail::SheetTabs(window);
    m_stack = new QStackedWidget(window);
    for (std::size_t i = 0; i < m_pages.size(); ++i) {
        m_tabBar->addTab(ToQt(m_tabTexts[i]));
        m_stack->addWidget(new QWidget(m_stack));
    }
    // Only hidden, not left out: Activate and Move set its current index in wizard mode as well.
    if (m_wizard) m_tabBar->hide();
    m_stack->setFrameShape(m_wizard ? QFrame::NoFrame : QFrame::StyledPanel);
    LayOut();
    // Set only after the tabs were added, so filling the bar does not enter a page.
    m_tabBar->onCurrentChanged = [this](int index) {
        if (m_switching || index < 0) return;
        if (!Move(index)) {
            m_switching = true;
            // The click has already moved the bar's current tab. Move puts it back only when the
            // new page refuses; when the old page refuses to be left it returns earlier, so the
            // bar is set back here.
            m_tabBar->setCurrentIndex(m_active);
            m_switching = false;
        }
    };
    // The start index was stored unchecked: 5 with three pages becomes 2.
    const int start = std::clamp(m_active, 0, std::max(0, GetPageCount() - 1));
    // No page is active yet, so GetActivePage returns nullptr during the first OnSetActive. The
    // value also tells the loop below when a page has accepted.
    m_active = -1;
    if (!m_pages.empty() && !Activate(start)) {
        // A start page that refuses: the first one that takes it.
        for (int i = 0; i < GetPageCount() && m_active < 0; ++i) Activate(i);
    }
    if (m_active < 0) m_active = 0;
    UpdateButtons();
}

void CPropertySheet::LayOut() {
    QWidget* window = GetWidget();
    if (!window || !m_tabBar || !m_stack) return;
    const int inset = m_child ? 0 : kMargin;
    int top = inset;
    if (!m_wizard) {
        // As many rows of tabs as their texts need at the pages' width.
        m_tabBar->setGeometry(inset, inset, m_pagesSize.width(), m_tabBar->heightForWidth(m_pagesSize.width()));
        top += m_tabBar->height();
    }
    m_stack->setGeometry(inset, top, m_pagesSize.width(), m_pagesSize.height());
    // QRect's right() and bottom() are the last pixel inside, hence the + 1.
    const int width = m_stack->geometry().right() + 1 + inset;
    int height = m_stack->geometry().bottom() + 1 + inset;
    if (!m_child) {
        // The buttons in a row at the bottom right, in template order, the hidden Finish sharing Next's place.
        CRect button{0, 0, kButtonCx, kButtonCy};
        MapDialogRect(&button);
        int x = width - inset;
        // Listed from right to left, since x moves left from the sheet's inner edge.
        const std::vector<int> order = m_wizard ? std::vector<int>{IDCANCEL, ID_WIZNEXT, ID_WIZBACK}
                                                : std::vector<int>{ID_APPLY_NOW, IDCANCEL, IDOK};
        for (int id : order) {
            x -= button.Width();
            GetDlgItem(id)->MoveWindow(x, height, button.Width(), button.Height());
            if (id == ID_WIZNEXT) GetDlgItem(ID_WIZFINISH)->MoveWindow(x, height, button.Width(), button.Height());
            // Integer halves: 7 / 2 is 3, so the usual gap is 6 pixels, while after Next it is 3,
            // which sets Back and Next close together.
            x -= kMargin / 2 + (id == ID_WIZNEXT ? 0 : kMargin / 2);
        }
        height += button.Height() + inset;
    }
    // The size is fixed, so whatever changes the rows of tabs has to call LayOut again.
    window->setFixedSize(width, height);
}

bool CPropertySheet::Activate(int index) {
    CPropertyPage* page = GetPage(index);
    if (!page || !m_stack) return false;
    if (!page->GetWidget() && !page->CreateAsChild(this, m_stack->widget(index))) return false;
    // Asked before m_active changes, so during OnSetActive the sheet still reports the page
    // before. A refusal leaves m_active and the visible page untouched.
    if (!page->OnSetActive()) return false;
    m_switching = true;
    m_stack->setCurrentIndex(index);
    m_tabBar->setCurrentIndex(index);
    m_switching = false;
    m_active = index;
    // A wizard without a caption of its own is titled by its page, as the desktop shows wizards.
    if (m_wizard && !m_child && m_caption.empty()) SetWindowText(page->GetCaption());
    // m_active and the buttons are settled last, so flags the page set with SetWizardButtons in
    // its OnSetActive show here.
    UpdateButtons();
    return true;
}

bool CPropertySheet::Move(int index) {
    if (index < 0 || index >= GetPageCount()) return false;
    // The active page counts as reached and gets neither OnKillActive nor OnSetActive.
    if (index == m_active) return true;
    CPropertyPage* leaving = GetActivePage();
    if (leaving && leaving->GetWidget() && !leaving->OnKillActive()) return false;
    const int before = m_active;
    if (Activate(index)) return true;
    // The new page refused: the one before stays.
    m_switching = true;
    if (m_tabBar) m_tabBar->setCurrentIndex(before);
    m_switching = false;
    return false;
}

int CPropertySheet::IndexOfTemplate(LRESULT templateId) const {
    for (int i = 0; i < GetPageCount(); ++i)
        if (GetPage(i)->GetTemplateId() == templateId) return i;
    return -1;
}

void CPropertySheet::PageModified() { UpdateButtons(); }

void CPropertySheet::UpdateButtons() {
    if (!GetWidget() || m_child) return;
    if (m_wizard) {
        // Either finish flag swaps Next for Finish, but only PSWIZB_FINISH enables it. PSWIZB_BACK
        // | PSWIZB_DISABLEDFINISH is 0x9: Back enabled, Next hidden, Finish visible but disabled.
        const bool finish = (m_wizardButtons & (PSWIZB_FINISH | PSWIZB_DISABLEDFINISH)) != 0;
        GetDlgItem(ID_WIZBACK)->EnableWindow((m_wizardButtons & PSWIZB_BACK) ? TRUE : FALSE);
        GetDlgItem(ID_WIZNEXT)->ShowWindow(finish ? SW_HIDE : SW_SHOW);
        GetDlgItem(ID_WIZNEXT)->EnableWindow((m_wizardButtons & PSWIZB_NEXT) ? TRUE : FALSE);
        GetDlgItem(ID_WIZFINISH)->ShowWindow(finish ? SW_SHOW : SW_HIDE);
        GetDlgItem(ID_WIZFINISH)->EnableWindow((m_wizardButtons & PSWIZB_FINISH) ? TRUE : FALSE);
        return;
    }
    const bool modified = std::any_of(m_pages.begin(), m_pages.end(), [](const CPropertyPage* p) { return p->IsModified(); });
    GetDlgItem(ID_APPLY_NOW)->EnableWindow(modified ? TRUE : FALSE);
}

bool CPropertySheet::ApplyAll() {
    CPropertyPage* active = GetActivePage();
    // The active page may refuse before any page has applied.
    if (active && active->GetWidget() && !active->OnKillActive()) return false;
    for (int i = 0; i < GetPageCount(); ++i) {
        CPropertyPage* page = GetPage(i);
        // Pages whose windows were never made have nothing to apply.
        if (!page->GetWidget()) continue;
        if (!page->OnApply()) {
            // Brings the refusing page to the front. Pages before it have already applied and are
            // asked again at the next attempt.
            Move(i);
            return false;
        }
    }
    // Cleared only once all have accepted, so after a refusal Apply stays enabled.
    for (CPropertyPage* page : m_pages) page->m_modified = FALSE;
    UpdateButtons();
    return true;
}

bool CPropertySheet::QueryCancelAll() {
    for (CPropertyPage* page : m_pages)
        if (page->GetWidget() && !page->OnQueryCancel()) return false;
    return true;
}

// Runs only after QueryCancelAll has passed as a whole, so no page is reset while a later one can
// still keep the sheet open.
void CPropertySheet::ResetAll() {
    for (CPropertyPage* page : m_pages)
        if (page->GetWidget()) page->OnReset();
}

BOOL CPropertySheet::OnCommand(int id) {
    if (m_child) {
        // A sheet inside a window: its OK and Cancel are the window's.
        if (auto* owner = dynamic_cast<CDialog*>(GetParent()); owner && (id == IDOK || id == IDCANCEL))
            return owner->OnCommand(id);
        return FALSE;
    }
    CPropertyPage* page = GetActivePage();
    switch (id) {
        case IDOK:
            // In a wizard IDOK is swallowed: it neither applies nor closes.
            if (!m_wizard && ApplyAll()) EndDialog(IDOK);
            return TRUE;
        case ID_APPLY_NOW:
            if (!m_wizard) ApplyAll();
            return TRUE;
        case IDCANCEL:
            if (QueryCancelAll()) {
                ResetAll();
                EndDialog(IDCANCEL);
            }
            return TRUE;
        case ID_WIZNEXT:
        case ID_WIZBACK: {
            if (!m_wizard || !page) return TRUE;
            const LRESULT answer = id == ID_WIZNEXT ? page->OnWizardNext() : page->OnWizardBack();
            if (answer == -1) return TRUE;
            // From page 0, the answer 0 to Next gives 1, and 203 gives the index of the page with
            // template id 203. Back on the first page, Next on the last and an unknown id give an
            // index out of range, which Move rejects, so the wizard stays.
            const int target = answer == 0 ? m_active + (id == ID_WIZNEXT ? 1 : -1) : IndexOfTemplate(answer);
            Move(target);
            return TRUE;
        }
        case ID_WIZFINISH:
            // Asks only the active page; OnApply is not called on Finish.
            if (m_wizard && page && page->OnWizardFinish()) EndDialog(ID_WIZFINISH);
            return TRUE;
        default:
            return CDialog::OnCommand(id);
    }
}

int CPropertySheet::DoModal() {
    m_child = false;
    // Built anew for each run, so it takes up the present caption, mode and finish text. m_active
    // is kept, so another run starts on the page last active.
    SetTemplate(SheetTemplate(false));
    const int result = CDialog::DoModal();
    m_tabBar = nullptr;
    m_stack = nullptr;
    return result;
}

BOOL CPropertySheet::Create(CWnd* parent, DWORD style, DWORD /*exStyle*/) {
    if (!(style & WS_CHILD)) {
        m_child = false;
        SetTemplate(SheetTemplate(false));
        return CDialog::Create(parent);
    }
    auto* owner = dynamic_cast<CDialog*>(parent);
    // A child sheet needs a CDialog as parent, since OnCommand hands OK and Cancel to one.
    if (owner == nullptr) return FALSE;
    // Set before the windows are made, because LayOut and UpdateButtons depend on it.
    m_child = true;
    SetTemplate(SheetTemplate(true));
    SetParentWnd(owner);
    if (!CreateAsChild(owner)) return FALSE;
    if (!(style & WS_VISIBLE)) ShowWindow(SW_HIDE);
    return TRUE;
}
