/*
 * Drives real dialogs, controls, file choosers and an HTML view through UiTestDriver and checks
 * what the program side sees. Dialog tests queue a callback with OnNextDialog before DoModal; it
 * works on the controls while the dialog is open, and the checks after DoModal look at what was
 * recorded. ControlsDialog collects its handlers' calls as text in one list, so the order of
 * notifications is tested as well as their content. Popup choices and file answers are likewise
 * queued in the driver before the action that uses them.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QHelpEvent>
#include <QToolTip>
#include <QWidget>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/ui/cursor.h"
#include "platform/ui/dialog.h"
#include "platform/ui/file_dialog.h"
#include "platform/ui/html_view.h"
#include "platform/ui/image_list.h"
#include "platform/ui/label.h"
#include "platform/ui/menu.h"
#include "platform/ui/picture.h"
#include "platform/ui/progress_ctrl.h"
#include "platform/ui/slider_ctrl.h"
#include "platform/ui/tree_ctrl.h"
#include "testing/temp_root.h"
#include "testing/ui/ui_test_driver.h"

namespace {

namespace t = platform::ui::testing;
using t::UiTestDriver;

constexpr int kProgress = 100, kSlider = 101, kTree = 102, kHtml = 103;
constexpr UINT kOpen = 500, kRemove = 501;

// Two 4x4 images side by side: red and green, white as the mask.
const char* const kStrip[] = {"8 4 3 1", "r c #FF0000", "g c #00FF00", "w c #FFFFFF",
                              "rrrrgggg", "rrrrgggg", "rrwwgggg", "rrrrgggg"};

// Shared by the progress, slider, tree and HTML tests. A new event text or an extra notification
// here changes the exact lists the slider and tree tests compare.
class ControlsDialog : public CDialog {
public:
    ControlsDialog()
        : CDialog({400, "Controls", 260, 190,
                   {
                       {ControlKind::ProgressBar, kProgress, "", 5, 5, 120, 10},
                       {ControlKind::Slider, kSlider, "", 5, 20, 120, 20},
                       {ControlKind::TreeView, kTree, "", 5, 45, 120, 120, kStyleCheckBoxes},
                       {ControlKind::Static, kHtml, "", 130, 5, 125, 160},
                       {ControlKind::DefPushButton, IDOK, "OK", 205, 170, 50, 14},
                   }}) {}

    struct Html : CHtmlView {
        explicit Html(std::vector<std::string>& events) : events(events) {}
        // TRUE keeps the view from following the link, FALSE leaves the decision to the view,
        // which opens local pages and refuses web ones. The address is recorded before the
        // decision, so refused links show up in the list too. Only the all-lower and all-upper
        // spellings of the prefix are matched.
        BOOL OnBeforeNavigate(const std::string& url) override {
            events.push_back("navigate " + url);
            // The program's own links are caught, never followed.
            return url.size() >= 4 && (url.compare(0, 4, "cmd:") == 0 || url.compare(0, 4, "CMD:") == 0);
        }
        std::vector<std::string>& events;
    };

    // Declared before html, which holds a reference to it: members are destroyed in reverse order,
    // so the list outlives the view that writes to it.
    std::vector<std::string> events;
    Html html{events};
    CImageList images;

    CTreeCtrl& Tree() { return *dynamic_cast<CTreeCtrl*>(GetDlgItem(kTree)); }

protected:
    // Runs before the test's callback, so the view has already taken the place of the static
    // control kHtml and the tree already has its images when items are inserted with image numbers
    // 0 and 1.
    BOOL OnInitDialog() override {
        EXPECT_TRUE(html.CreateFromDlgItem(kHtml, this));
        // A width of 4 cuts the 8-pixel strip into two images; white becomes the transparent
        // colour.
        images.Create(platform::ui::LoadXpmBitmap(kStrip), 4, RGB(255, 255, 255));
        Tree().SetImageList(&images);
        return TRUE;
    }
    // Records code, position and control id in that order: "scroll 4 6 101" is position 6 from the
    // slider kSlider.
    void OnHScroll(UINT code, UINT position, CWnd* control) override {
        events.push_back("scroll " + std::to_string(code) + " " + std::to_string(position) + " " +
                         std::to_string(control->GetDlgCtrlID()));
    }
    BOOL OnNotify(int id, UINT code) override {
        // Recorded before the popup opens, so a right click's notification comes ahead of the
        // command chosen from its menu. The code is written as a signed int, and the expected
        // lists must format it the same way.
        events.push_back("notify " + std::to_string(id) + " " + std::to_string(static_cast<int>(code)));
        if (code == NM_RCLICK) {
            CMenu menu;
            menu.CreatePopupMenu();
            menu.AppendMenu(MF_STRING, kOpen, "Open");
            menu.AppendMenu(MF_SEPARATOR);
            menu.AppendMenu(MF_STRING | MF_GRAYED, kRemove, "Remove");
            // The menu's owner is this dialog, so a chosen entry arrives in OnCommand. The driver
            // makes the choice, which leaves the position 0, 0 without effect on the test.
            menu.TrackPopupMenu(TPM_RIGHTBUTTON, 0, 0, this);
        }
        return TRUE;
    }
    BOOL OnCommand(int id) override {
        events.push_back("command " + std::to_string(id));
        return CDialog::OnCommand(id);
    }
};

TEST(CommonControlsTest, ProgressBarKeepsItsPositionInTheRangeAndStepsRoundIt) {
    UiTestDriver driver;
    ControlsDialog dialog;
    driver.OnNextDialog([](CDialog& d) {
        auto& bar = *dynamic_cast<CProgressCtrl*>(d.GetDlgItem(kProgress));
        bar.SetRange32(10, 40);
        // SetPos returns the position before the call: setting the range had already lifted the
        // bar to its low end, 10. The new value 99 is cut to 40.
        EXPECT_EQ(bar.SetPos(99), 10);
        EXPECT_EQ(bar.GetPos(), 40);
        bar.SetPos(-5);
        EXPECT_EQ(bar.GetPos(), 10);
        bar.SetStep(25);
        bar.StepIt();
        EXPECT_EQ(bar.GetPos(), 35);
        // 35 + 25 = 60 is 20 past the end of 40, so the bar continues at 10 + 20 = 30.
        bar.StepIt();  // past the end: starts over with what went beyond
        EXPECT_EQ(bar.GetPos(), 30);
        int low = 0, high = 0;
        bar.GetRange(low, high);
        EXPECT_EQ(low, 10);
        EXPECT_EQ(high, 40);
    });
    dialog.DoModal();
}

// SetRange and SetPos must leave the event list empty. The simulated user move to 9 is cut to the
// range's end, 6, and has to produce exactly one scroll event carrying the cut value.
TEST(CommonControlsTest, SliderTellsTheDialogOnlyOfTheUsersMoves) {
    UiTestDriver driver;
    ControlsDialog dialog;
    driver.OnNextDialog([&](CDialog& d) {
        auto& slider = *dynamic_cast<CSliderCtrl*>(d.GetDlgItem(kSlider));
        slider.SetRange(0, 6);
        slider.SetPos(2);
        EXPECT_TRUE(dialog.events.empty());
        EXPECT_TRUE(t::MoveSlider(d, kSlider, 9));
        EXPECT_EQ(slider.GetPos(), 6);
    });
    dialog.DoModal();
    EXPECT_EQ(dialog.events, std::vector<std::string>{"scroll 4 6 101"});
}

TEST(CommonControlsTest, TreeItemsNavigateNotifyAndOfferAPopupMenu) {
    UiTestDriver driver;
    ControlsDialog dialog;
    HTREEITEM root = nullptr, first = nullptr, second = nullptr;
    driver.OnNextDialog([&](CDialog& d) {
        CTreeCtrl& tree = dialog.Tree();
        root = tree.InsertItem("Readers", 0, 1);
        second = tree.InsertItem("Second", 1, 1, root);
        // Inserted after "Second" but placed ahead of it by TVI_FIRST, so the sibling order
        // checked below is first, second.
        first = tree.InsertItem("First", 1, 1, root, TVI_FIRST);
        tree.SetItemData(first, 42);
        tree.SetCheck(second, TRUE);
        tree.Expand(root, TVE_EXPAND);
        tree.SelectItem(first);  // the program's own change: no notification
        EXPECT_EQ(tree.GetCount(), 3u);
        EXPECT_EQ(tree.GetChildItem(root), first);
        EXPECT_EQ(tree.GetNextSiblingItem(first), second);
        EXPECT_EQ(tree.GetNextSiblingItem(second), nullptr);
        EXPECT_EQ(tree.GetParentItem(second), root);
        EXPECT_EQ(tree.GetItemData(first), 42u);
        EXPECT_TRUE(tree.GetCheck(second));
        EXPECT_EQ(tree.InsertItem("x", 0, 0, root, root), nullptr);  // `after` must be a child
        // Inserting, checking, expanding and selecting from the program must all have stayed
        // silent; the events compared at the end therefore come from the simulated user actions
        // below.
        EXPECT_TRUE(dialog.events.empty());

        // The program had checked this item, so the click clears it and reports a check change.
        EXPECT_TRUE(t::ClickTreeItemCheck(d, kTree, second));
        EXPECT_FALSE(tree.GetCheck(second));
        EXPECT_TRUE(t::SelectTreeItem(d, kTree, second));
        EXPECT_EQ(tree.GetSelectedItem(), second);
        driver.ChooseNextPopupItem(kRemove);  // grayed: cannot be chosen
        // The right click first moves the selection from second to first, giving a selection
        // change and then NM_RCLICK. The grayed entry yields no command.
        EXPECT_TRUE(t::RightClickTreeItem(d, kTree, first));
        EXPECT_EQ(tree.GetSelectedItem(), first);
        driver.ChooseNextPopupItem(kOpen);
        // The item is already selected, so this click reports only NM_RCLICK, followed by the
        // command for kOpen.
        EXPECT_TRUE(t::RightClickTreeItem(d, kTree, first));
        // A picture is written only when the environment names a folder for it; the test's result
        // does not depend on that.
        if (const char* folder = std::getenv("KAVIRA_SCREENSHOT_DIR"))
            t::SaveScreenshot(d, std::string(folder) + "/tree_progress_slider.png");
        // Deleting the root takes both children with it, so the count falls from 3 to 0 and the
        // handle kept in first no longer names an item.
        EXPECT_TRUE(tree.DeleteItem(root));
        EXPECT_EQ(tree.GetCount(), 0u);
        EXPECT_FALSE(t::SelectTreeItem(d, kTree, first));  // gone with its parent
    });
    dialog.DoModal();
    const std::string tree = std::to_string(kTree);
    // One line for the check click, one for selecting second, two for the first right click, and
    // two for the second with its command. Deleting the tree adds none.
    EXPECT_EQ(dialog.events, (std::vector<std::string>{
                                 "notify " + tree + " " + std::to_string(static_cast<int>(TVN_CHECKCHANGED)),
                                 "notify " + tree + " " + std::to_string(static_cast<int>(TVN_SELCHANGED)),
                                 "notify " + tree + " " + std::to_string(static_cast<int>(TVN_SELCHANGED)),
                                 "notify " + tree + " " + std::to_string(static_cast<int>(NM_RCLICK)),
                                 "notify " + tree + " " + std::to_string(static_cast<int>(NM_RCLICK)),
                                 "command " + std::to_string(kOpen),
                             }));
    // Both right clicks opened a menu, including the one where nothing could be chosen. A
    // separator is listed as "-", and the grayed entry is listed like the others.
    ASSERT_EQ(driver.PopupMenus().size(), 2u);
    EXPECT_EQ(driver.PopupMenus()[0], (std::vector<std::string>{"Open", "-", "Remove"}));
}

// A label's tool tip is shown where the pointer rests on the label, and an empty one shows nothing.
TEST(CommonControlsTest, LabelShowsItsToolTipWhereThePointerRests) {
    constexpr int kLink = 104;
    CDialog dialog({401,
                    "Tips",
                    120,
                    40,
                    {{ControlKind::Label, kLink, "Open", 5, 5, 60, 10},
                     {ControlKind::DefPushButton, IDOK, "OK", 65, 22, 50, 14}}});
    UiTestDriver driver;
    std::vector<std::string> shown;
    driver.OnNextDialog([&](CDialog& d) {
        auto* label = dynamic_cast<CLabel*>(d.GetDlgItem(kLink));
        ASSERT_NE(label, nullptr);
        // Sends the tool tip event straight to the widget instead of waiting for a resting
        // pointer. The event needs the same point in widget and in screen coordinates.
        const auto rest = [&] {
            QWidget* widget = label->GetWidget();
            const QPoint inside(2, 2);
            QHelpEvent event(QEvent::ToolTip, inside, widget->mapToGlobal(inside));
            QApplication::sendEvent(widget, &event);
            shown.push_back(QToolTip::isVisible() ? QToolTip::text().toStdString() : std::string("(none)"));
            // The tip goes after a short fade.
            QToolTip::hideText();
            // The next call reads QToolTip::isVisible, so a tip still fading out would be taken
            // for a new one and spoil the "(none)" result.
            EXPECT_TRUE(t::PumpUntil([] { return !QToolTip::isVisible(); }, std::chrono::seconds(5)));
        };
        label->SetToolTip("Opens the folder");
        EXPECT_EQ(label->GetToolTip(), "Opens the folder");
        rest();
        label->SetToolTip("");
        rest();
        t::Click(d, IDOK);
    });
    EXPECT_EQ(dialog.DoModal(), IDOK);
    EXPECT_EQ(shown, (std::vector<std::string>{"Opens the folder", "(none)"}));
}

// A link shows the pointing hand unless the program sets its cursor, the arrow over a link that must
// not be clicked; the wait cursor covers the program while one is alive and comes back with the end of
// the outermost.
TEST(CommonControlsTest, LabelCursorsAndTheWaitCursor) {
    constexpr int kLink = 104;
    CDialog dialog({402,
                    "Cursors",
                    120,
                    40,
                    {{ControlKind::Label, kLink, "Open", 5, 5, 60, 10},
                     {ControlKind::DefPushButton, IDOK, "OK", 65, 22, 50, 14}}});
    UiTestDriver driver;
    driver.OnNextDialog([&](CDialog& d) {
        auto* label = dynamic_cast<CLabel*>(d.GetDlgItem(kLink));
        ASSERT_NE(label, nullptr);
        using platform::ui::CursorShape;
        // Reads the cursor from the Qt widget itself, so the checks cover what is applied there as
        // well as what the label reports.
        const auto shape = [&] { return label->GetWidget()->cursor().shape(); };
        label->SetLink(TRUE, TRUE);
        EXPECT_EQ(shape(), Qt::PointingHandCursor);
        label->SetLinkCursor(platform::ui::LoadStandardCursor(CursorShape::Arrow));
        EXPECT_EQ(label->GetCursorShape(), CursorShape::Arrow);
        EXPECT_EQ(shape(), Qt::ArrowCursor);
        // With no link and a null cursor the label must give up its own cursor altogether. It
        // still reports the arrow, but WA_SetCursor is off, so the widget takes its parent's
        // cursor.
        label->SetLink(FALSE, FALSE).SetLinkCursor(nullptr);
        EXPECT_EQ(label->GetCursorShape(), CursorShape::Arrow);
        EXPECT_FALSE(label->GetWidget()->testAttribute(Qt::WA_SetCursor));

        EXPECT_FALSE(platform::ui::IsWaitCursorShown());
        {
            CWaitCursor outer;
            // The inner object starts and ends at once. Override cursors stack, so its end
            // uncovers the outer one and the wait cursor stays.
            EXPECT_TRUE(platform::ui::IsWaitCursorShown());
            { CWaitCursor inner; }
            EXPECT_TRUE(platform::ui::IsWaitCursorShown());
        }
        EXPECT_FALSE(platform::ui::IsWaitCursorShown());
        t::Click(d, IDOK);
    });
    EXPECT_EQ(dialog.DoModal(), IDOK);
}

TEST(CommonControlsTest, ImageListCutsAStripAndMasksItsColour) {
    UiTestDriver driver;
    CImageList images;
    EXPECT_FALSE(images.Create(nullptr, 4, 0));
    ASSERT_TRUE(images.Create(platform::ui::LoadXpmBitmap(kStrip), 4, RGB(255, 255, 255)));
    ASSERT_EQ(images.GetImageCount(), 2);
    // Row 2 of the strip is "rrwwgggg", so column 2 of the first image is a white pixel.
    EXPECT_EQ(qAlpha(images.Image(0)->pixel(2, 2)), 0);  // white: transparent
    // The mask drops the alpha byte, leaving only red, green and blue to compare.
    EXPECT_EQ(images.Image(0)->pixel(0, 0) & 0xFFFFFF, 0xFF0000u);
    EXPECT_EQ(images.Image(1)->pixel(0, 0) & 0xFFFFFF, 0x00FF00u);
}

class FileDialogsTest : public testing_support::TempRootTest {};

// Refuses a folder whose name ends in '1' and accepts any other ending. It reads the last
// character, so the folder must not be empty.
class EvenFolders : public CFolderDialog {
protected:
    BOOL OnSelection(const std::string& folder, std::string& status) override {
        status = "not this one";
        return folder.back() != '1';
    }
};

TEST_F(FileDialogsTest, AnswersArePathsOfTheMachineAndAFolderCheckCanRefuse) {
    UiTestDriver driver;
    CFileDialog open(TRUE, "vrnx", "", OFN_FILEMUSTEXIST, "Transfer files (*.vrnx)|*.vrnx|All files (*.*)|*.*||");
    open.m_title = "Choose";
    driver.AnswerNextFileDialog("C:\\Data\\update.vrnx");
    EXPECT_EQ(open.DoModal(), IDOK);
    EXPECT_EQ(open.GetPathName(), "C:\\Data\\update.vrnx");
    EXPECT_EQ(open.GetFileName(), "update.vrnx");
    EXPECT_EQ(open.GetFileExt(), "vrnx");
    // Each queued answer serves one dialog. The first DoModal used it up, so the same object shown
    // again is cancelled.
    EXPECT_EQ(open.DoModal(), IDCANCEL);  // no answer: the user cancelled

    EvenFolders folder;
    driver.AnswerNextFileDialog("C:\\Java\\jre1");
    // The answer was given, but OnSelection refused it, and the dialog then ends as cancelled.
    EXPECT_EQ(folder.DoModal(), IDCANCEL);
    driver.AnswerNextFileDialog("C:\\Java\\jre2");
    EXPECT_EQ(folder.DoModal(), IDOK);
    EXPECT_EQ(folder.GetFolderPath(), "C:\\Java\\jre2");
    // Cancelled and refused dialogs are recorded too: two file dialogs under the title set above,
    // then two folder dialogs as "Open".
    EXPECT_EQ(driver.FileDialogs(), (std::vector<std::string>{"Choose", "Choose", "Open", "Open"}));
}

class HtmlViewTest : public testing_support::TempRootTest {};

TEST_F(HtmlViewTest, ShowsLocalContentAndHandsLinksToTheProgramFirst) {
    // The folder c under the test's root stands for drive C:, so the page written here is opened
    // below as C:\Help\next.htm.
    std::filesystem::create_directories(root() / "c" / "Help");
    std::ofstream(root() / "c" / "Help" / "next.htm") << "<html><body><p>Second page</p></body></html>";
    UiTestDriver driver;
    ControlsDialog dialog;
    driver.OnNextDialog([&](CDialog& d) {
        CHtmlView& view = dialog.html;
        EXPECT_EQ(d.GetDlgItem(kHtml), &view);
        // The second argument is the folder against which the relative link next.htm is resolved.
        ASSERT_TRUE(view.LoadFromString(
            "<html><body><h3>Start</h3><a href=\"CMD:REFRESH\">refresh</a> <a href=\"https://example.org/x\">web</a> "
            "<a href=\"next.htm\">next</a><img src=\"https://example.org/track.png\"></body></html>",
            "C:\\Help"));
        if (const char* folder = std::getenv("KAVIRA_SCREENSHOT_DIR"))
            t::SaveScreenshot(d, std::string(folder) + "/html_view.png");
        // No link on the page has this address, so there is nothing to click; the handler is not
        // what decides here.
        EXPECT_FALSE(t::ClickHtmlLink(view, "missing.htm"));
        EXPECT_TRUE(t::ClickHtmlLink(view, "CMD:REFRESH"));
        EXPECT_TRUE(t::ClickHtmlLink(view, "https://example.org/x"));  // offered, then refused: not local
        EXPECT_NE(view.GetDocumentText().find("Start"), std::string::npos);
        // The start page is still shown, because neither of the two links clicked before replaced
        // it.
        EXPECT_TRUE(t::ClickHtmlLink(view, "next.htm"));
        EXPECT_NE(view.GetDocumentText().find("Second page"), std::string::npos);
        EXPECT_FALSE(view.Navigate("C:\\Help\\missing.htm"));
        EXPECT_FALSE(view.Navigate("http://127.0.0.1/"));
        EXPECT_TRUE(view.Navigate("C:\\Help\\next.htm"));
        EXPECT_EQ(view.GetLocationURL(), "C:\\Help\\next.htm");
        // A file address before a Windows path, as the system's code writes a page it extracted.
        EXPECT_TRUE(view.Navigate("file://C:\\Help\\next.htm"));
        EXPECT_FALSE(view.Navigate("file://C:\\Help\\missing.htm"));
    });
    dialog.DoModal();
    // Guards the indexing below. Later navigations are only counted, their texts not compared. The
    // first link was written CMD:REFRESH, but its scheme reaches the handler in lower case.
    ASSERT_GE(dialog.events.size(), 3u);
    EXPECT_EQ(dialog.events[0], "navigate cmd:REFRESH");
    EXPECT_EQ(dialog.events[1], "navigate https://example.org/x");
}

}  // namespace
