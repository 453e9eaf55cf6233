// CReportCtrl: the report list of a dialog: columns with headings and widths, rows of cell texts,
// cells that hold a check box or a picture, a number carried by each row, grid lines, and a text
// shown while the list is empty. Sorting, editing in place and drawing of one's own are not here.
// What the user does reaches the dialog as OnNotify: NM_DBLCLK (a row was double-clicked; it is
// the current row then) and LVN_CHECKCHANGED (a check box was clicked). Programmatic changes notify
// nobody.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/ui/tree_ctrl.h"
#include "platform/ui/wnd.h"

class QWidget;

// Column text alignment.
inline constexpr int LVCFMT_LEFT = 0;
inline constexpr int LVCFMT_RIGHT = 1;
inline constexpr int LVCFMT_CENTER = 2;

// Widths of SetColumnWidth that size the column: to its widest cell, or to its heading; the last
// column given the heading's size fills the rest of the list instead, and stays so as the list
// changes size, but never gets narrower than its widest cell (the list scrolls rather than cut it).
inline constexpr int LVSCW_AUTOSIZE = -1;
inline constexpr int LVSCW_AUTOSIZE_USEHEADER = -2;

// Grid-line styles of SetGridLines.
inline constexpr DWORD kReportHorizontalGrid = 0x10;
inline constexpr DWORD kReportVerticalGrid = 0x20;

// The pictures a report list's image list may hold: the toolkit's stock pictures, which stand in for
// bitmap resources cut into images.
enum class ReportImage {
    Folder,
    File,
    Computer,
    Drive,
};

// The facade's own: a user clicked a cell's check box.
inline constexpr UINT LVN_CHECKCHANGED = static_cast<UINT>(-199);

class CImageList;

class CReportCtrl : public CWnd {
public:
    using CWnd::CWnd;

    // The column's index; -1 when `column` lies beyond the last one. A width of -1 fits the heading.
    int InsertColumn(int column, const std::string& heading, int format = LVCFMT_LEFT, int width = -1);
    // FALSE for a column that does not exist.
    BOOL DeleteColumn(int column);
    int GetColumnCount() const;
    int GetColumnWidth(int column) const;
    // A width in pixels or one of the LVSCW_ sizes; FALSE for a column that does not exist.
    BOOL SetColumnWidth(int column, int width);
    std::string GetColumnHeading(int column) const;

    // A new row with the text in its first cell: its index, or -1 when the list has no columns.
    // A row index beyond the end appends.
    int InsertItem(int row, const std::string& text);
    int GetItemCount() const;
    BOOL DeleteAllItems();
    BOOL SetItemText(int row, int column, const std::string& text);
    std::string GetItemText(int row, int column) const;
    BOOL SetItemData(int row, DWORD_PTR data);
    // 0 for a row that does not exist.
    DWORD_PTR GetItemData(int row) const;

    // Makes the cell a check box (a user's click toggles it) and sets it.
    BOOL SetItemCheck(int row, int column, BOOL checked);
    // FALSE also for a cell that holds no check box.
    BOOL GetItemCheck(int row, int column) const;

    void SetImageList(const std::vector<ReportImage>& images);
    // Pictures of the caller's, which must outlive the list's use of them.
    void SetImageList(CImageList* images);
    // Shows the image of that index in the cell; -1 shows none.
    BOOL SetItemImage(int row, int column, int image);
    int GetItemImage(int row, int column) const;

    void SetGridLines(DWORD styles);
    DWORD GetGridLines() const;
    void SetEmptyText(const std::string& text);
    std::string GetEmptyText() const;

    // The row the user last clicked or double-clicked (-1: none).
    int GetCurrentRow() const;
    // Several rows may be selected at once (with Shift and Ctrl); one by default.
    void SetMultipleSelection(BOOL multiple);
    // The selected rows, top to bottom.
    std::vector<int> GetSelectedRows() const;

    // The facade's own: makes the window a dialog shows for a report-list control; `notify` tells
    // the dialog what the user did.
    static QWidget* CreateWidget(QWidget* parent, std::function<void(UINT)> notify = {});
};
