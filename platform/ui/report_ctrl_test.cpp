/*
 * Drives a dialog holding one report list and checks the control through its public calls. Each
 * test queues a callback for the next dialog and then calls DoModal(); the checks on the list run
 * inside that callback. User input comes from the test driver's helpers, while program changes go
 * straight to the list, which lets the last test tell the two apart by what reaches OnNotify().
 */
#include "platform/ui/report_ctrl.h"

#include <gtest/gtest.h>

#include <QWidget>

#include "platform/ui/dialog.h"
#include "testing/ui/ui_test_driver.h"

namespace {

using platform::ui::testing::Click;
using platform::ui::testing::ClickItemCheck;
using platform::ui::testing::UiTestDriver;

constexpr int kList = 1001;

DialogTemplate ListTemplate() { return {9, "List", 200, 100, {{ControlKind::ReportList, kList, "", 5, 5, 190, 90}}}; }

CDialog ListDialog() { return CDialog(ListTemplate()); }

CReportCtrl* ListOf(CDialog& dialog) { return dynamic_cast<CReportCtrl*>(dialog.GetDlgItem(kList)); }

TEST(ReportCtrl, ColumnsRowsChecksAndPictures) {
    UiTestDriver ui;
    // The checks sit in a callback, so without this flag a callback that never ran would pass
    // unnoticed.
    bool ran = false;
    ui.OnNextDialog([&](CDialog& dialog) {
        ran = true;
        CReportCtrl* list = ListOf(dialog);
        // A failed ASSERT leaves only the callback, not the whole test.
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->InsertItem(0, "x"), -1) << "no columns yet";
        EXPECT_EQ(list->InsertColumn(0, "", LVCFMT_LEFT, 30), 0);
        EXPECT_EQ(list->InsertColumn(1, "", LVCFMT_CENTER, 28), 1);
        // 0xC4 is a letter outside ASCII in ISO-8859-1, so reading the heading back covers both
        // text conversions.
        EXPECT_EQ(list->InsertColumn(2, "Pfad \xc4", LVCFMT_LEFT, 400), 2);
        EXPECT_EQ(list->InsertColumn(5, "beyond"), -1);
        EXPECT_EQ(list->GetColumnCount(), 3);
        EXPECT_EQ(list->GetColumnWidth(2), 400);
        EXPECT_EQ(list->GetColumnHeading(2), "Pfad \xc4");

        list->SetImageList({ReportImage::Folder});
        list->SetGridLines(kReportHorizontalGrid | kReportVerticalGrid);
        EXPECT_EQ(list->GetGridLines(), kReportHorizontalGrid | kReportVerticalGrid);
        list->SetEmptyText("Nichts gefunden");
        EXPECT_EQ(list->GetEmptyText(), "Nichts gefunden");

        for (int i = 0; i < 3; ++i) {
            // 99 is beyond the end, so the rows land at 0, 1 and 2 and carry 10, 11 and 12.
            const int row = list->InsertItem(99, "");
            EXPECT_EQ(row, i) << "appended";
            EXPECT_TRUE(list->SetItemImage(row, 0, 0));
            EXPECT_TRUE(list->SetItemCheck(row, 1, TRUE));
            EXPECT_TRUE(list->SetItemText(row, 2, "C:\\Java\\" + std::to_string(i)));
            EXPECT_TRUE(list->SetItemData(row, 10u + i));
        }
        // Moves the three rows down to 1, 2 and 3, so row 3 below is the one that carries 12, and
        // the new row 0 has no number, picture or check box.
        EXPECT_EQ(list->InsertItem(0, "first"), 0) << "inserted before the others";
        EXPECT_EQ(list->GetItemCount(), 4);
        EXPECT_EQ(list->GetItemText(1, 2), "C:\\Java\\0");
        EXPECT_EQ(list->GetItemData(3), 12u);
        EXPECT_EQ(list->GetItemData(0), 0u);
        EXPECT_EQ(list->GetItemImage(1, 0), 0);
        EXPECT_EQ(list->GetItemImage(1, 2), -1);
        EXPECT_FALSE(list->SetItemText(4, 0, "no such row"));

        // The loop left row 2 checked, so the first click clears it and the second sets it again.
        EXPECT_TRUE(ClickItemCheck(dialog, kList, 2, 1));
        EXPECT_FALSE(list->GetItemCheck(2, 1)) << "a click toggles";
        EXPECT_TRUE(ClickItemCheck(dialog, kList, 2, 1));
        EXPECT_TRUE(list->GetItemCheck(2, 1));
        EXPECT_FALSE(ClickItemCheck(dialog, kList, 2, 2)) << "no check box there";
        EXPECT_FALSE(list->GetItemCheck(0, 1));
        list->EnableWindow(FALSE);
        EXPECT_FALSE(ClickItemCheck(dialog, kList, 1, 1)) << "disabled";

        EXPECT_TRUE(list->DeleteAllItems());
        EXPECT_EQ(list->GetItemCount(), 0);
    });
    CDialog dialog = ListDialog();
    dialog.DoModal();
    EXPECT_TRUE(ran);
}

// Widths given in pixels stay; sized ones follow the cells, the heading or the rest of the list.
TEST(ReportCtrl, ColumnWidthsFollowTheirCellsOrTheList) {
    UiTestDriver ui;
    ui.OnNextDialog([&](CDialog& dialog) {
        CReportCtrl* list = ListOf(dialog);
        ASSERT_NE(list, nullptr);
        list->InsertColumn(0, "Name", LVCFMT_LEFT, 300);
        list->InsertColumn(1, "Wert", LVCFMT_LEFT, 30);
        list->SetItemText(list->InsertItem(0, "a"), 1, "a somewhat longer value");
        EXPECT_FALSE(list->SetColumnWidth(2, 10));
        // -3 is neither a pixel width nor one of the two size constants.
        EXPECT_FALSE(list->SetColumnWidth(0, -3));
        EXPECT_TRUE(list->SetColumnWidth(0, LVSCW_AUTOSIZE));
        const int narrow = list->GetColumnWidth(0);
        EXPECT_LT(narrow, 300) << "fits its one-letter cell";
        // Column 0 is not the last, so it takes its heading's width and does not fill.
        EXPECT_TRUE(list->SetColumnWidth(0, LVSCW_AUTOSIZE_USEHEADER));
        EXPECT_GE(list->GetColumnWidth(0), narrow) << "fits its heading";

        auto* table = list->GetWidget();
        EXPECT_TRUE(list->SetColumnWidth(1, LVSCW_AUTOSIZE_USEHEADER));
        const int rest = list->GetColumnWidth(0) + list->GetColumnWidth(1);
        table->resize(table->width() + 100, table->height());
        // Exact only while the space left, not the cell text or heading, decides the filling
        // column's width; column 0 stays as it is.
        EXPECT_EQ(list->GetColumnWidth(0) + list->GetColumnWidth(1), rest + 100) << "follows the list's size";
        // A pixel width ends the filling, so the next resize leaves column 1 alone.
        EXPECT_TRUE(list->SetColumnWidth(1, 40));
        table->resize(table->width() + 100, table->height());
        EXPECT_EQ(list->GetColumnWidth(1), 40) << "a width in pixels stays";
        Click(dialog, IDOK);
    });
    CDialog dialog = ListDialog();
    dialog.DoModal();
}

// A user's check-box click and double click reach the dialog; what the program does does not.
TEST(ReportCtrl, UsersClicksReachTheDialogAndRowsCanBeSelectedTogether) {
    struct NotedList : CDialog {
        NotedList() : CDialog(ListTemplate()) {}
        // Keeps the notifications in order of arrival for the comparison below.
        BOOL OnNotify(int id, UINT code) override {
            notes.push_back({id, code});
            return TRUE;
        }
        std::vector<std::pair<int, UINT>> notes;
    } dialog;
    UiTestDriver ui;
    ui.OnNextDialog([&](CDialog&) {
        CReportCtrl* list = ListOf(dialog);
        list->InsertColumn(0, "Name");
        // Each box goes from unchecked to checked while it is made, which must not count as a
        // click.
        for (int i = 0; i < 3; ++i) list->SetItemCheck(list->InsertItem(i, "row " + std::to_string(i)), 0, TRUE);
        list->SetItemCheck(1, 0, FALSE);
        list->SetItemText(1, 0, "renamed");
        EXPECT_TRUE(dialog.notes.empty()) << "the program's own changes notify nobody";
        EXPECT_TRUE(ClickItemCheck(dialog, kList, 2, 0));
        EXPECT_TRUE(platform::ui::testing::DoubleClickReportRow(dialog, kList, 1));
        EXPECT_EQ(list->GetCurrentRow(), 1);
        // The exact list also shows that one click gives one notification, though the handler's
        // own bookkeeping raises the change signal again.
        EXPECT_EQ(dialog.notes, (std::vector<std::pair<int, UINT>>{{kList, LVN_CHECKCHANGED}, {kList, NM_DBLCLK}}));
        EXPECT_FALSE(platform::ui::testing::DoubleClickReportRow(dialog, kList, 3));

        EXPECT_TRUE(platform::ui::testing::SelectReportRows(dialog, kList, {0, 2}));
        EXPECT_EQ(list->GetSelectedRows(), (std::vector<int>{0})) << "one row at a time by default";
        list->SetMultipleSelection(TRUE);
        // Selected in reverse to show that the result is sorted.
        EXPECT_TRUE(platform::ui::testing::SelectReportRows(dialog, kList, {2, 0}));
        EXPECT_EQ(list->GetSelectedRows(), (std::vector<int>{0, 2}));
    });
    dialog.DoModal();
}

}  // namespace
