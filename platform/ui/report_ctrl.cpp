/*
 * Carries the report list's calls over to a Qt table. The control's methods look up the table
 * behind m_widget and do nothing, or answer with a neutral value, when there is none. What belongs
 * to a cell, such as its picture index or last seen check state, lies in the cell's item under
 * roles of its own; what belongs to the whole list lies in the table object. User actions travel
 * the other way, from Qt signals through the function handed to CreateWidget(), and a flag
 * silences that path while the program sets a check. Columns must exist before rows can be added.
 */
#include "platform/ui/report_ctrl.h"

#include <QApplication>
#include <QHeaderView>
#include <QPainter>
#include <QStyle>
#include <QPixmap>
#include <QTableWidget>
#include <algorithm>

#include "platform/ui/image_list.h"
#include "platform/ui/qt_text.h"

namespace {

using platform::ui::FromQt;
using platform::ui::ToQt;

constexpr int kImageRole = Qt::UserRole + 1;
// Kept in the item of column 0, so the number moves along when rows are inserted above and is lost
// when that column is deleted.
constexpr int kDataRole = Qt::UserRole + 2;
// The check state the table last reported, to tell a toggle from other changes of the item.
constexpr int kCheckSeenRole = Qt::UserRole + 3;

// The table behind the control, with what a table does not keep by itself.
class ReportTable : public QTableWidget {
public:
    ReportTable(QWidget* parent, std::function<void(UINT)> notify) : QTableWidget(parent), notify_(std::move(notify)) {
        setEditTriggers(QAbstractItemView::NoEditTriggers);
        setSelectionBehavior(QAbstractItemView::SelectRows);
        setSelectionMode(QAbstractItemView::SingleSelection);
        verticalHeader()->hide();
        horizontalHeader()->setHighlightSections(false);
        horizontalHeader()->setStretchLastSection(false);
        // The header would otherwise raise narrow widths to a minimum taken from the style.
        horizontalHeader()->setMinimumSectionSize(1);
        setShowGrid(false);
        setWordWrap(false);
        // Only a user's click changes a check state without the program's knowledge.
        connect(this, &QTableWidget::itemChanged, [this](QTableWidgetItem* item) {
            // The signal also comes for new text, icons and data, so the state is compared with
            // the last one seen.
            if (!notify_ || !(item->flags() & Qt::ItemIsUserCheckable)) return;
            const int state = item->checkState();
            const QVariant before = item->data(kCheckSeenRole);
            if (before.isValid() && before.toInt() == state) return;
            // Storing the state raises itemChanged again; the nested call finds both values equal
            // and returns. For a click that clears a box, 2 was seen and 0 is new: 0 is stored,
            // the nested call compares 0 with 0, and one notification follows.
            item->setData(kCheckSeenRole, state);
            if (before.isValid() && !quiet) notify_(LVN_CHECKCHANGED);
        });
        connect(this, &QTableWidget::cellDoubleClicked, [this](int, int) {
            if (notify_) notify_(NM_DBLCLK);
        });
    }

    // While set, the handler still records check states but reports none.
    bool quiet = false;

    std::string emptyText;
    std::vector<ReportImage> images;
    // Not owned. When it is set, SetItemImage() looks here and not in the stock images.
    CImageList* pictures = nullptr;
    DWORD gridLines = 0;
    // The last column when it fills the rest of the list; -1 when none does.
    int fillColumn = -1;

    int ContentWidth(int column) const { return sizeHintForColumn(column); }
    int HeadingWidth(int column) const { return horizontalHeader()->sectionSizeHint(column); }

    // Gives the fill column the largest of three widths: the space left, its widest cell, its
    // heading. With a viewport of 200, another column of 60, cells needing 80 and a shorter
    // heading, it gets 140; at a viewport of 120 only 60 are left, so it gets 80 and the list
    // scrolls. A column appended after it suspends the filling until it is last again.
    void FitFillColumn() {
        if (fillColumn < 0 || fillColumn != columnCount() - 1 || fitting_) return;
        // Measuring or resizing may bring updateGeometries() about, which calls back into this
        // method; the flag ends that nested call.
        fitting_ = true;
        int others = 0;
        for (int column = 0; column < fillColumn; ++column) others += columnWidth(column);
        setColumnWidth(fillColumn, std::max({viewport()->width() - others, ContentWidth(fillColumn),
                                             HeadingWidth(fillColumn)}));
        fitting_ = false;
    }

protected:
    // Called whenever the list's size, its scroll bars or its rows change what fits.
    void updateGeometries() override {
        // The base goes first because it settles the scroll bars, and with them the viewport width
        // measured next.
        QTableWidget::updateGeometries();
        FitFillColumn();
    }

    void paintEvent(QPaintEvent* event) override {
        QTableWidget::paintEvent(event);
        if (rowCount() != 0 || emptyText.empty()) return;
        QPainter painter(viewport());
        painter.drawText(viewport()->rect().adjusted(4, 8, -4, -4), Qt::AlignHCenter | Qt::AlignTop,
                         ToQt(emptyText));
    }

private:
    bool fitting_ = false;
    std::function<void(UINT)> notify_;
};

QIcon IconOf(ReportImage image) {
    QStyle* style = QApplication::style();
    switch (image) {
        case ReportImage::Folder:
            return style->standardIcon(QStyle::SP_DirIcon);
        case ReportImage::File:
            return style->standardIcon(QStyle::SP_FileIcon);
        case ReportImage::Computer:
            return style->standardIcon(QStyle::SP_ComputerIcon);
        case ReportImage::Drive:
            return style->standardIcon(QStyle::SP_DriveHDIcon);
    }
    return {};
}

}  // namespace

// The parent, if given, owns the table. An empty `notify` is allowed, as both handlers test it
// before calling.
QWidget* CReportCtrl::CreateWidget(QWidget* parent, std::function<void(UINT)> notify) {
    return new ReportTable(parent, std::move(notify));
}

namespace {

ReportTable* TableOf(QWidget* widget) { return dynamic_cast<ReportTable*>(widget); }

// The cell's item, made when the row exists and the cell has none yet.
QTableWidgetItem* CellOf(QWidget* widget, int row, int column) {
    ReportTable* table = TableOf(widget);
    if (!table || row < 0 || row >= table->rowCount() || column < 0 || column >= table->columnCount())
        return nullptr;
    QTableWidgetItem* item = table->item(row, column);
    if (!item) {
        item = new QTableWidgetItem();
        // A new item is checkable by default. Leaving that flag out is what marks a plain cell,
        // since GetItemCheck() and the change handler take the flag as the sign of a check box.
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        table->setItem(row, column, item);
    }
    return item;
}

}  // namespace

int CReportCtrl::InsertColumn(int column, const std::string& heading, int format, int width) {
    ReportTable* table = TableOf(m_widget);
    if (!table || column < 0 || column > table->columnCount()) return -1;
    table->insertColumn(column);
    auto* header = new QTableWidgetItem(ToQt(heading));
    const Qt::Alignment align = format == LVCFMT_RIGHT    ? Qt::AlignRight
                                : format == LVCFMT_CENTER ? Qt::AlignHCenter
                                                          : Qt::AlignLeft;
    header->setTextAlignment(static_cast<int>(align | Qt::AlignVCenter));
    table->setHorizontalHeaderItem(column, header);
    // Any negative width takes the second branch, where Qt uses the larger of the heading's and
    // the cells' size hints.
    if (width >= 0)
        table->setColumnWidth(column, width);
    else
        table->resizeColumnToContents(column);
    return column;
}

BOOL CReportCtrl::DeleteColumn(int column) {
    ReportTable* table = TableOf(m_widget);
    if (!table || column < 0 || column >= table->columnCount()) return FALSE;
    // The fill index is corrected before the removal, since a layout update that follows compares
    // it with the new count. With column 2 of three filling, deleting column 0 makes it 1, and
    // deleting column 2 makes it -1.
    if (table->fillColumn == column) table->fillColumn = -1;
    if (table->fillColumn > column) --table->fillColumn;
    table->removeColumn(column);
    return TRUE;
}

int CReportCtrl::GetColumnCount() const {
    ReportTable* table = TableOf(m_widget);
    return table ? table->columnCount() : 0;
}

int CReportCtrl::GetColumnWidth(int column) const {
    ReportTable* table = TableOf(m_widget);
    return table && column >= 0 && column < table->columnCount() ? table->columnWidth(column) : 0;
}

BOOL CReportCtrl::SetColumnWidth(int column, int width) {
    ReportTable* table = TableOf(m_widget);
    if (!table || column < 0 || column >= table->columnCount()) return FALSE;
    // A new size ends the filling, or the next layout update would overwrite the width set here;
    // the branch below turns it on again when asked.
    if (table->fillColumn == column) table->fillColumn = -1;
    // Tested before the plain heading size, because the same constant means filling for the last
    // column only.
    if (width == LVSCW_AUTOSIZE_USEHEADER && column == table->columnCount() - 1) {
        table->fillColumn = column;
        table->FitFillColumn();
    } else if (width == LVSCW_AUTOSIZE) {
        table->setColumnWidth(column, table->ContentWidth(column));
    } else if (width == LVSCW_AUTOSIZE_USEHEADER) {
        table->setColumnWidth(column, table->HeadingWidth(column));
    } else if (width >= 0) {
        table->setColumnWidth(column, width);
    } else {
        return FALSE;
    }
    return TRUE;
}

std::string CReportCtrl::GetColumnHeading(int column) const {
    ReportTable* table = TableOf(m_widget);
    QTableWidgetItem* header = table ? table->horizontalHeaderItem(column) : nullptr;
    return header ? FromQt(header->text()) : std::string();
}

int CReportCtrl::InsertItem(int row, const std::string& text) {
    ReportTable* table = TableOf(m_widget);
    if (!table || table->columnCount() == 0) return -1;
    if (row < 0 || row > table->rowCount()) row = table->rowCount();
    table->insertRow(row);
    // Only the first cell gets an item now; CellOf() makes the others when something is first set
    // in them.
    SetItemText(row, 0, text);
    return row;
}

int CReportCtrl::GetItemCount() const {
    ReportTable* table = TableOf(m_widget);
    return table ? table->rowCount() : 0;
}

BOOL CReportCtrl::DeleteAllItems() {
    ReportTable* table = TableOf(m_widget);
    if (!table) return FALSE;
    table->setRowCount(0);
    return TRUE;
}

BOOL CReportCtrl::SetItemText(int row, int column, const std::string& text) {
    QTableWidgetItem* item = CellOf(m_widget, row, column);
    if (!item) return FALSE;
    item->setText(ToQt(text));
    return TRUE;
}

std::string CReportCtrl::GetItemText(int row, int column) const {
    ReportTable* table = TableOf(m_widget);
    QTableWidgetItem* item = table ? table->item(row, column) : nullptr;
    return item ? FromQt(item->text()) : std::string();
}

BOOL CReportCtrl::SetItemData(int row, DWORD_PTR data) {
    QTableWidgetItem* item = CellOf(m_widget, row, 0);
    if (!item) return FALSE;
    item->setData(kDataRole, QVariant::fromValue<qulonglong>(data));
    return TRUE;
}

DWORD_PTR CReportCtrl::GetItemData(int row) const {
    ReportTable* table = TableOf(m_widget);
    QTableWidgetItem* item = table ? table->item(row, 0) : nullptr;
    // A row whose number was never set gives 0 as well, so a stored 0 cannot be told from none.
    return item ? static_cast<DWORD_PTR>(item->data(kDataRole).toULongLong()) : 0;
}

BOOL CReportCtrl::SetItemCheck(int row, int column, BOOL checked) {
    QTableWidgetItem* item = CellOf(m_widget, row, column);
    if (!item) return FALSE;
    ReportTable* table = TableOf(m_widget);
    // On a cell's first call with TRUE, setFlags() makes the handler record unchecked, and
    // setCheckState() then looks like a toggle from 0 to 2; without the flag it would be reported
    // as a user's click.
    table->quiet = true;
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
    item->setData(kCheckSeenRole, static_cast<int>(item->checkState()));
    table->quiet = false;
    return TRUE;
}

BOOL CReportCtrl::GetItemCheck(int row, int column) const {
    ReportTable* table = TableOf(m_widget);
    QTableWidgetItem* item = table ? table->item(row, column) : nullptr;
    return item && (item->flags() & Qt::ItemIsUserCheckable) && item->checkState() == Qt::Checked ? TRUE
                                                                                                  : FALSE;
}

void CReportCtrl::SetImageList(const std::vector<ReportImage>& images) {
    if (ReportTable* table = TableOf(m_widget)) {
        // Either kind of list replaces the other. Cells keep the icons they already hold until
        // SetItemImage() is called for them again.
        table->images = images;
        table->pictures = nullptr;
    }
}

void CReportCtrl::SetImageList(CImageList* images) {
    if (ReportTable* table = TableOf(m_widget)) {
        table->images.clear();
        table->pictures = images;
    }
}

BOOL CReportCtrl::SetItemImage(int row, int column, int image) {
    ReportTable* table = TableOf(m_widget);
    QTableWidgetItem* item = CellOf(m_widget, row, column);
    if (!table || !item) return FALSE;
    QIcon icon;
    bool known = false;
    if (table->pictures != nullptr) {
        if (const QImage* picture = table->pictures->Image(image)) {
            icon = QIcon(QPixmap::fromImage(*picture));
            known = true;
        }
    } else if (image >= 0 && image < static_cast<int>(table->images.size())) {
        icon = IconOf(table->images[static_cast<std::size_t>(image)]);
        known = true;
    }
    // An unknown index is no failure: it clears the cell's picture, records -1 and still returns
    // TRUE. With one stock image, 0 shows it and 1 clears the cell.
    item->setIcon(icon);
    item->setData(kImageRole, known ? image : -1);
    return TRUE;
}

int CReportCtrl::GetItemImage(int row, int column) const {
    ReportTable* table = TableOf(m_widget);
    QTableWidgetItem* item = table ? table->item(row, column) : nullptr;
    if (!item) return -1;
    const QVariant image = item->data(kImageRole);
    return image.isValid() ? image.toInt() : -1;
}

void CReportCtrl::SetGridLines(DWORD styles) {
    ReportTable* table = TableOf(m_widget);
    if (!table) return;
    // Other bits are dropped, so 0x11 is kept as 0x10; GetGridLines() returns the kept bits, not
    // what is drawn.
    table->gridLines = styles & (kReportHorizontalGrid | kReportVerticalGrid);
    // The table draws both directions or none.
    table->setShowGrid(table->gridLines != 0);
}

DWORD CReportCtrl::GetGridLines() const {
    ReportTable* table = TableOf(m_widget);
    return table ? table->gridLines : 0;
}

void CReportCtrl::SetEmptyText(const std::string& text) {
    if (ReportTable* table = TableOf(m_widget)) {
        table->emptyText = text;
        table->viewport()->update();
    }
}

std::string CReportCtrl::GetEmptyText() const {
    ReportTable* table = TableOf(m_widget);
    return table ? table->emptyText : std::string();
}

int CReportCtrl::GetCurrentRow() const {
    ReportTable* table = TableOf(m_widget);
    return table ? table->currentRow() : -1;
}

void CReportCtrl::SetMultipleSelection(BOOL multiple) {
    if (ReportTable* table = TableOf(m_widget))
        table->setSelectionMode(multiple ? QAbstractItemView::ExtendedSelection : QAbstractItemView::SingleSelection);
}

std::vector<int> CReportCtrl::GetSelectedRows() const {
    std::vector<int> rows;
    ReportTable* table = TableOf(m_widget);
    if (!table) return rows;
    for (const QModelIndex& index : table->selectionModel()->selectedRows()) rows.push_back(index.row());
    // The selection model promises no row order, hence the sort.
    std::sort(rows.begin(), rows.end());
    return rows;
}
