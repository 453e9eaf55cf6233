#include "platform/ui/property_sheet.h"

#include <gtest/gtest.h>

#include <QWidget>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/ui/ui_test_driver.h"

namespace {

using platform::ui::testing::Click;
using platform::ui::testing::ClickTab;
using platform::ui::testing::UiTestDriver;

constexpr int kEdit = 100;

void KeepScreenshot(CDialog& dialog, const std::string& name) {
    if (const char* folder = std::getenv("KAVIRA_SCREENSHOT_DIR"))
        platform::ui::testing::SaveScreenshot(dialog, std::string(folder) + "/" + name + ".png");
}

// A page that records what the sheet asks of it and answers as the test says.
class Page : public CPropertyPage {
public:
    Page(int id, const std::string& title, std::vector<std::string>& log)
        : CPropertyPage({id, title, 160, 80, {{ControlKind::Edit, kEdit, "", 5, 5, 100, 12}}}), m_log(log) {}

    BOOL keepFocus = FALSE, refuseApply = FALSE, refuseCancel = FALSE, refuseEntry = FALSE;
    DWORD wizardButtons = PSWIZB_BACK | PSWIZB_NEXT;
    LRESULT next = 0;

    BOOL OnInitDialog() override { return Note("init"), TRUE; }
    BOOL OnSetActive() override {
        if (GetSheet()->IsWizard()) GetSheet()->SetWizardButtons(wizardButtons);
        return Note("set"), !refuseEntry;
    }
    BOOL OnKillActive() override { return Note("kill"), !keepFocus; }
    BOOL OnApply() override { return Note("apply"), !refuseApply; }
    void OnReset() override { Note("reset"); }
    BOOL OnQueryCancel() override { return Note("query"), !refuseCancel; }
    LRESULT OnWizardNext() override { return Note("next"), next; }
    BOOL OnWizardFinish() override { return Note("finish"), TRUE; }

private:
    void Note(const std::string& what) { m_log.push_back(GetCaption() + ":" + what); }
    std::vector<std::string>& m_log;
};

struct ThreePages {
    std::vector<std::string> log;
    Page a{201, "Alpha", log}, b{202, "Beta", log}, c{203, "Gamma", log};
    void AddTo(CPropertySheet& sheet) {
        sheet.AddPage(&a);
        sheet.AddPage(&b);
        sheet.AddPage(&c);
    }
};

TEST(PropertySheetTest, TabsActivateLazilyMadePagesAndOkAppliesTheShownOnes) {
    UiTestDriver driver;
    ThreePages pages;
    CPropertySheet sheet("Settings", nullptr, 1);
    pages.AddTo(sheet);
    driver.OnNextDialog([&](CDialog& d) {
        auto& s = dynamic_cast<CPropertySheet&>(d);
        EXPECT_EQ(s.GetActiveIndex(), 1);
        EXPECT_EQ(pages.a.GetWidget(), nullptr);  // never shown: no windows yet
        EXPECT_EQ(s.GetTabControl()->GetItemText(2), "Gamma");
        KeepScreenshot(d, "sheet_tabs");
        // A page that keeps the focus cannot be left.
        pages.b.keepFocus = TRUE;
        EXPECT_FALSE(ClickTab(s, 0));
        EXPECT_EQ(s.GetActiveIndex(), 1);
        pages.b.keepFocus = FALSE;
        // A page that refuses to be entered leaves the one before.
        pages.a.refuseEntry = TRUE;
        EXPECT_FALSE(ClickTab(s, 0));
        EXPECT_EQ(s.GetActiveIndex(), 1);
        pages.a.refuseEntry = FALSE;
        EXPECT_TRUE(ClickTab(s, 0));
        EXPECT_NE(pages.a.GetWidget(), nullptr);
        pages.log.clear();
        EXPECT_TRUE(Click(d, IDOK));
    });
    EXPECT_EQ(sheet.DoModal(), IDOK);
    // OK: the active page's leave, then OnApply of every page that was shown (Gamma never was).
    EXPECT_EQ(pages.log, (std::vector<std::string>{"Alpha:kill", "Alpha:apply", "Beta:apply"}));
    EXPECT_EQ(pages.a.GetWidget(), nullptr);
}

TEST(PropertySheetTest, ApplyFollowsModificationAndARefusalKeepsTheSheetOnThatPage) {
    UiTestDriver driver;
    ThreePages pages;
    CPropertySheet sheet("Settings");
    pages.AddTo(sheet);
    driver.OnNextDialog([&](CDialog& d) {
        auto& s = dynamic_cast<CPropertySheet&>(d);
        EXPECT_FALSE(d.GetDlgItem(ID_APPLY_NOW)->IsWindowEnabled());
        EXPECT_TRUE(ClickTab(s, 2));
        pages.c.SetModified();
        EXPECT_TRUE(d.GetDlgItem(ID_APPLY_NOW)->IsWindowEnabled());
        EXPECT_TRUE(ClickTab(s, 0));
        pages.c.refuseApply = TRUE;
        EXPECT_TRUE(Click(d, ID_APPLY_NOW));
        EXPECT_EQ(s.GetActiveIndex(), 2);  // the refusing page is shown
        EXPECT_TRUE(d.GetDlgItem(ID_APPLY_NOW)->IsWindowEnabled());
        pages.c.refuseApply = FALSE;
        EXPECT_TRUE(Click(d, ID_APPLY_NOW));
        EXPECT_FALSE(d.GetDlgItem(ID_APPLY_NOW)->IsWindowEnabled());
        EXPECT_TRUE(d.IsRunning());
        // Cancel: a page may keep the sheet open; otherwise every shown page is reset.
        pages.a.refuseCancel = TRUE;
        EXPECT_TRUE(Click(d, IDCANCEL));
        EXPECT_TRUE(d.IsRunning());
        pages.a.refuseCancel = FALSE;
        pages.log.clear();
        EXPECT_TRUE(Click(d, IDCANCEL));
    });
    EXPECT_EQ(sheet.DoModal(), IDCANCEL);
    EXPECT_EQ(pages.log, (std::vector<std::string>{"Alpha:query", "Gamma:query", "Alpha:reset", "Gamma:reset"}));
}

TEST(PropertySheetTest, WizardWalksWithBackNextAndJumpsToFinish) {
    UiTestDriver driver;
    ThreePages pages;
    CPropertySheet sheet("Wizard");
    pages.AddTo(sheet);
    sheet.SetWizardMode();
    pages.a.wizardButtons = PSWIZB_NEXT;
    pages.c.wizardButtons = PSWIZB_BACK | PSWIZB_FINISH;
    driver.OnNextDialog([&](CDialog& d) {
        auto& s = dynamic_cast<CPropertySheet&>(d);
        EXPECT_FALSE(ClickTab(s, 1));  // no tabs in a wizard
        EXPECT_FALSE(d.GetDlgItem(ID_WIZBACK)->IsWindowEnabled());
        EXPECT_FALSE(d.GetDlgItem(ID_WIZFINISH)->IsWindowVisible());
        // The page may stay (-1) or name the page to go to by its template id.
        pages.a.next = -1;
        EXPECT_TRUE(Click(d, ID_WIZNEXT));
        EXPECT_EQ(s.GetActiveIndex(), 0);
        pages.a.next = 203;
        EXPECT_TRUE(Click(d, ID_WIZNEXT));
        EXPECT_EQ(s.GetActiveIndex(), 2);
        EXPECT_FALSE(d.GetDlgItem(ID_WIZNEXT)->IsWindowVisible());
        EXPECT_TRUE(d.GetDlgItem(ID_WIZFINISH)->IsWindowEnabled());
        KeepScreenshot(d, "sheet_wizard_last_page");
        EXPECT_TRUE(Click(d, ID_WIZBACK));
        EXPECT_EQ(s.GetActiveIndex(), 1);
        EXPECT_EQ(pages.b.GetWidget() != nullptr, true);
        EXPECT_TRUE(Click(d, ID_WIZNEXT));
        EXPECT_TRUE(Click(d, ID_WIZFINISH));
    });
    EXPECT_EQ(sheet.DoModal(), ID_WIZFINISH);
    EXPECT_EQ(pages.log.back(), "Gamma:finish");
}

// A wizard page that starts its work on a timer as it shows, as an online check does, on a machine so
// slow that the timer is due before the sheet's run begins.
class TimedPage : public CPropertyPage {
public:
    TimedPage() : CPropertyPage({204, "Timed", 160, 80, {}}) {}
    int fired = 0, firedAfterTheEnd = 0;

    BOOL OnSetActive() override {
        SetTimer(1, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        return CPropertyPage::OnSetActive();
    }
    void OnTimer(UINT_PTR id) override {
        KillTimer(id);
        ++fired;
        if (!GetSheet()->IsRunning()) ++firedAfterTheEnd;
    }
};

// Once the wizard has ended, a page's due timer fires no more (as an ended dialog's window gets no
// more messages): its work, and what that work shows, never starts after the user ended the wizard.
TEST(PropertySheetTest, ATimerOfAnEndedWizardFiresNoMore) {
    UiTestDriver driver;
    for (const bool endAtOnce : {false, true}) {
        SCOPED_TRACE(endAtOnce);
        TimedPage page;
        CPropertySheet sheet("Wizard");
        sheet.AddPage(&page);
        sheet.SetWizardMode();
        driver.OnNextDialog([&](CDialog& d) {
            if (!endAtOnce) {
                EXPECT_TRUE(platform::ui::testing::PumpUntil([&] { return page.fired > 0; }, std::chrono::seconds(30)));
            }
            d.EndDialog(IDCANCEL);
        });
        EXPECT_EQ(sheet.DoModal(), IDCANCEL);
        EXPECT_EQ(page.firedAfterTheEnd, 0);
        if (!endAtOnce) {
            EXPECT_EQ(page.fired, 1) << "the timer of a running wizard fires";
        }
    }
}

// More tabs than one row holds: they stack in rows, every tab in sight where the sheet draws it,
// the chosen tab's row next to the pages, and the sheet grows when a text needs another row.
TEST(PropertySheetTest, TabsThatOneRowDoesNotHoldStackInRowsAllInSight) {
    UiTestDriver driver;
    std::vector<std::string> log;
    std::vector<std::unique_ptr<Page>> pages;
    CPropertySheet sheet("Many");
    for (int i = 0; i < 9; ++i) {
        pages.push_back(std::make_unique<Page>(300 + i, "Seite " + std::to_string(i + 1), log));
        sheet.AddPage(pages.back().get());
    }
    driver.OnNextDialog([&](CDialog& d) {
        auto& s = dynamic_cast<CPropertySheet&>(d);
        const auto* tabs = s.TabBar();
        ASSERT_NE(tabs, nullptr);
        const auto rows = [&] {
            std::set<int> tops;
            for (int i = 0; i < tabs->count(); ++i) tops.insert(tabs->tabRect(i).top());
            return tops.size();
        };
        // Each tab whole inside the tabs' area, none over another, the pages below them all.
        const auto inSight = [&] {
            for (int i = 0; i < tabs->count(); ++i) {
                const QRect tab = tabs->tabRect(i);
                EXPECT_TRUE(tabs->rect().contains(tab)) << s.GetTabControl()->GetItemText(i);
                for (int j = 0; j < i; ++j) EXPECT_FALSE(tab.intersects(tabs->tabRect(j))) << i << " " << j;
            }
            const QWidget* page = s.GetActivePage()->GetWidget();
            EXPECT_GT(page->mapTo(d.GetWidget(), QPoint(0, 0)).y(), tabs->geometry().bottom());
            EXPECT_GT(d.GetDlgItem(IDOK)->GetWidget()->y(), page->mapTo(d.GetWidget(), QPoint(0, page->height())).y());
        };
        EXPECT_GT(rows(), 1u);
        inSight();
        // The last tab lies in a row away from the pages; chosen, its row comes next to them, the
        // rows turned round (the first row now just above it).
        const int last = tabs->count() - 1;
        EXPECT_LT(tabs->tabRect(last).bottom(), tabs->rect().bottom());
        EXPECT_TRUE(ClickTab(s, last));
        EXPECT_EQ(s.GetActivePage(), pages.back().get());
        EXPECT_EQ(tabs->tabRect(last).bottom(), tabs->rect().bottom());
        EXPECT_EQ(tabs->tabRect(0).bottom() + 1, tabs->tabRect(last).top());
        inSight();
        // Texts that need rows more: the sheet grows by them and keeps every tab in sight; one
        // wider than a row takes the row, cut short.
        const std::size_t before = rows();
        CRect was;
        d.GetClientRect(&was);
        s.GetTabControl()->SetItemText(0, "Eine Seite mit einem Text, der mehr als eine ganze Zeile braucht");
        s.GetTabControl()->SetItemText(1, "Eine zweite Seite mit einem langen Text");
        s.GetTabControl()->SetItemText(2, "Eine dritte Seite mit einem langen Text");
        EXPECT_GT(rows(), before);
        CRect now;
        d.GetClientRect(&now);
        EXPECT_GT(now.Height(), was.Height());
        inSight();
        KeepScreenshot(d, "sheet_tab_rows");
        EXPECT_TRUE(Click(d, IDCANCEL));
    });
    EXPECT_EQ(sheet.DoModal(), IDCANCEL);
}

// A window that holds a sheet as a child, as a program's main window does.
class HostDialog : public CDialog {
public:
    HostDialog() : CDialog({300, "Host", 220, 140, {{ControlKind::PushButton, IDCANCEL, "Close", 160, 120, 50, 14}}}) {}
    CPropertySheet sheet{"inner"};
    ThreePages pages;
    std::vector<int> commands;

    BOOL OnInitDialog() override {
        pages.AddTo(sheet);
        sheet.SetActivePage(2);
        EXPECT_TRUE(sheet.Create(this, WS_CHILD | WS_VISIBLE | WS_TABSTOP, WS_EX_CONTROLPARENT));
        sheet.SetWindowPos(nullptr, 5, 5, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
        sheet.GetTabControl()->SetItemText(0, "Erste");
        return TRUE;
    }
    BOOL OnCommand(int id) override {
        commands.push_back(id);
        return CDialog::OnCommand(id);
    }
};

TEST(PropertySheetTest, ChildSheetLivesInItsWindowAndHandsItsCancelToIt) {
    UiTestDriver driver;
    HostDialog host;
    driver.OnNextDialog([&](CDialog& d) {
        EXPECT_EQ(host.sheet.GetActiveIndex(), 2);
        EXPECT_EQ(host.sheet.GetDlgItem(IDOK), nullptr);  // no buttons of its own
        EXPECT_EQ(host.sheet.GetTabControl()->GetItemText(0), "Erste");
        EXPECT_TRUE(ClickTab(host.sheet, 0));
        KeepScreenshot(d, "sheet_child");
        // Escape in a page is the window's Cancel.
        platform::ui::testing::PressKey(host.pages.a, VK_ESCAPE);
        EXPECT_FALSE(d.IsRunning());
    });
    EXPECT_EQ(host.DoModal(), IDCANCEL);
    EXPECT_EQ(host.commands, std::vector<int>{IDCANCEL});
    // The sheet and its pages went with the window.
    EXPECT_EQ(host.sheet.GetWidget(), nullptr);
    EXPECT_EQ(host.pages.a.GetWidget(), nullptr);
}

}  // namespace
