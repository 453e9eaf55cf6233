/*
 * Lays out, draws and drives a bar of tabs that wraps into rows. A change of tabs, choice, width,
 * font or style ends in LayOut, which splits the tabs with RowStarts, measures them with
 * NaturalSize and stores a rectangle and a row in each Tab. Painting, hit testing and tabRect read
 * those stored values, so a change to m_tabs, m_current or the width must be followed by LayOut.
 * Mouse and keys choose through setCurrentIndex, and onCurrentChanged is called last, when the new
 * layout is in place.
 */
#include "platform/ui/sheet_tabs.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QStyleOptionTab>
#include <QStyleOptionTabBarBase>
#include <QStylePainter>
#include <QTabBar>
#include <algorithm>

namespace platform::ui::detail {

SheetTabs::SheetTabs(QWidget* parent) : QWidget(parent) {
    // Reached by the Tab key only: a click chooses a tab without taking the focus.
    setFocusPolicy(Qt::TabFocus);
    setAttribute(Qt::WA_Hover);
    // Without tracking, moves arrive only while a button is down, and m_hovered would not follow
    // the pointer.
    setMouseTracking(true);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void SheetTabs::addTab(const QString& text) {
    m_tabs.push_back({text, {}, 0});
    updateGeometry();
    // The first tab is chosen by itself and reported; later ones leave the choice as it is.
    if (m_current < 0) {
        m_current = 0;
        LayOut();
        if (onCurrentChanged) onCurrentChanged(0);
        return;
    }
    LayOut();
}

void SheetTabs::removeTab(int index) {
    if (index < 0 || index >= count()) return;
    m_tabs.erase(m_tabs.begin() + index);
    // Indices after the removed tab have shifted, so the old hover may name another tab or none;
    // the next mouse move sets it again.
    m_hovered = -1;
    updateGeometry();
    if (index > m_current) {
        LayOut();
        return;
    }
    // The chosen tab keeps its place when one before it goes; when it goes itself, the one after it
    // (or now the last one) is chosen.
    m_current = index < m_current ? m_current - 1 : std::min(index, count() - 1);
    LayOut();
    // Told even when the same tab stays chosen, as its index has changed: with index 2 of four
    // chosen, removing 0 gives 1. Removing 2 itself keeps index 2, now the tab after it. Removing
    // the only tab gives min(0, -1) = -1 and no call.
    if (onCurrentChanged && m_current >= 0) onCurrentChanged(m_current);
}

void SheetTabs::setTabText(int index, const QString& text) {
    if (index < 0 || index >= count()) return;
    m_tabs[static_cast<std::size_t>(index)].text = text;
    updateGeometry();
    LayOut();
}

QString SheetTabs::tabText(int index) const {
    return index >= 0 && index < count() ? m_tabs[static_cast<std::size_t>(index)].text : QString();
}

void SheetTabs::setCurrentIndex(int index) {
    if (index < 0 || index >= count() || index == m_current) return;
    m_current = index;
    // A choice in another row moves the rows, so a repaint alone would not do.
    LayOut();
    if (onCurrentChanged) onCurrentChanged(index);
}

QRect SheetTabs::tabRect(int index) const {
    return index >= 0 && index < count() ? m_tabs[static_cast<std::size_t>(index)].rect : QRect();
}

QSize SheetTabs::NaturalSize(int index) const {
    // As the toolkit's tab bar measures a tab with a text and no icon.
    QStyleOptionTab option;
    InitOption(option, index);
    const int hframe = style()->pixelMetric(QStyle::PM_TabBarTabHSpace, &option, this);
    const int vframe = style()->pixelMetric(QStyle::PM_TabBarTabVSpace, &option, this);
    const QFontMetrics metrics = fontMetrics();
    // Measured from the full text, since InitOption may already have cut option.text to the tab's
    // present rectangle.
    const QSize contents(metrics.size(Qt::TextShowMnemonic, tabText(index)).width() + hframe, metrics.height() + vframe);
    return style()->sizeFromContents(QStyle::CT_TabBarTab, &option, contents, this);
}

int SheetTabs::TabHeight() const {
    int height = 0;
    for (int i = 0; i < count(); ++i) height = std::max(height, NaturalSize(i).height());
    // All rows share the tallest tab's height. With no tabs, index -1 measures a tab without text,
    // so an empty bar still has a height.
    return count() > 0 ? height : NaturalSize(-1).height();
}

std::vector<int> SheetTabs::RowStarts(int width) const {
    std::vector<int> starts;
    int x = 0;
    for (int i = 0; i < count(); ++i) {
        const int w = std::min(NaturalSize(i).width(), std::max(width, 1));
        // Widths 60, 70 and 80 in a width of 150: the first two reach 130, the third would reach
        // 210 and opens a row, giving {0, 2}. No tabs give no rows.
        if (starts.empty() || (x > 0 && x + w > width)) {
            starts.push_back(i);
            x = 0;
        }
        x += w;
    }
    return starts;
}

// At least one row, even without tabs, so that heightForWidth never falls to zero rows.
int SheetTabs::rowCountForWidth(int width) const { return std::max<int>(1, static_cast<int>(RowStarts(width).size())); }

int SheetTabs::heightForWidth(int width) const { return rowCountForWidth(width) * TabHeight(); }

// The wish is one row with every tab at its natural width; when less is given, heightForWidth asks
// for more rows.
QSize SheetTabs::sizeHint() const {
    int width = 0;
    for (int i = 0; i < count(); ++i) width += NaturalSize(i).width();
    return {width, TabHeight()};
}

void SheetTabs::LayOut() {
    const std::vector<int> starts = RowStarts(width());
    const int rows = static_cast<int>(starts.size());
    const int height = TabHeight();
    int currentRow = 0;
    for (int r = 0; r < rows; ++r) {
        const int end = r + 1 < rows ? starts[static_cast<std::size_t>(r) + 1] : count();
        if (m_current >= starts[static_cast<std::size_t>(r)] && m_current < end) currentRow = r;
    }
    for (int r = 0; r < rows; ++r) {
        const int first = starts[static_cast<std::size_t>(r)];
        const int end = r + 1 < rows ? starts[static_cast<std::size_t>(r) + 1] : count();
        // The chosen tab's row lies at the bottom, next to the pages; the rows after it above it in
        // turn, as if the rows were turned round.
        const int fromBottom = (r - currentRow + rows) % rows;
        // With three rows and the chosen tab in row 1, rows 0, 1 and 2 get fromBottom 2, 0 and 1,
        // so their tops are 0, 2 * height and height.
        const int y = (rows - 1 - fromBottom) * height;
        // A tab wider than a row takes the row, its text cut short.
        const auto naturalWidth = [this](int i) { return std::min(NaturalSize(i).width(), std::max(width(), 1)); };
        int natural = 0;
        for (int i = first; i < end; ++i) natural += naturalWidth(i);
        // Several rows fill the width, each tab of a row taking an even share of what is left.
        const int extra = rows > 1 ? std::max(0, width() - natural) : 0;
        const int tabs = end - first;
        int x = 0;
        for (int i = first; i < end; ++i) {
            const int k = i - first;
            // The pixels that do not divide evenly go one each to the first tabs, so the row ends
            // exactly at the width. Natural widths 60, 60 and 50 in 202 leave 32: 10 each and 2
            // over, giving 71, 71 and 60. A row holds at least one tab, so tabs is not zero.
            const int w = naturalWidth(i) + extra / tabs + (k < extra % tabs ? 1 : 0);
            Tab& tab = m_tabs[static_cast<std::size_t>(i)];
            tab.rect = QRect(x, y, w, height);
            tab.row = r;
            x += w;
        }
    }
    update();
}

void SheetTabs::InitOption(QStyleOptionTab& option, int index) const {
    option.initFrom(this);
    // initFrom takes these two from the whole widget, but they belong to a single tab; they are
    // set again below for the chosen and the hovered one.
    option.state &= ~(QStyle::State_HasFocus | QStyle::State_MouseOver);
    option.shape = QTabBar::RoundedNorth;
    option.documentMode = false;
    // NaturalSize passes -1 to measure an empty bar; the general fields above are enough for that.
    if (index < 0 || index >= count()) return;
    const Tab& tab = m_tabs[static_cast<std::size_t>(index)];
    option.rect = tab.rect;
    option.text = tab.text;
    // A text wider than its tab (one tab wider than a row) is cut short at its end.
    const int hframe = style()->pixelMetric(QStyle::PM_TabBarTabHSpace, &option, this);
    // A tab not yet laid out has an empty rectangle and keeps its full text.
    if (!tab.rect.isEmpty() && fontMetrics().size(Qt::TextShowMnemonic, tab.text).width() + hframe > tab.rect.width())
        option.text = fontMetrics().elidedText(tab.text, Qt::ElideRight, std::max(0, tab.rect.width() - hframe));
    if (index == m_current) {
        option.state |= QStyle::State_Selected;
        if (hasFocus()) option.state |= QStyle::State_HasFocus;
    }
    if (index == m_hovered) option.state |= QStyle::State_MouseOver;
    if (isActiveWindow()) option.state |= QStyle::State_Active;
    // First and last are meant within the row, not the whole bar, so a tab at a row's edge is
    // drawn with an end there.
    const bool first = index == 0 || m_tabs[static_cast<std::size_t>(index) - 1].row != tab.row;
    const bool last = index + 1 == count() || m_tabs[static_cast<std::size_t>(index) + 1].row != tab.row;
    option.position = first && last ? QStyleOptionTab::OnlyOneTab
                      : first      ? QStyleOptionTab::Beginning
                      : last       ? QStyleOptionTab::End
                                   : QStyleOptionTab::Middle;
    // A chosen neighbour counts only when it is in the same row.
    option.selectedPosition = !first && index - 1 == m_current ? QStyleOptionTab::PreviousIsSelected
                              : !last && index + 1 == m_current ? QStyleOptionTab::NextIsSelected
                                                                 : QStyleOptionTab::NotAdjacent;
}

void SheetTabs::paintEvent(QPaintEvent* /*event*/) {
    QStylePainter painter(this);
    // The base line under the row next to the pages, open where the chosen tab stands on it.
    QStyleOptionTabBarBase base;
    base.initFrom(this);
    base.shape = QTabBar::RoundedNorth;
    base.documentMode = false;
    const int overlap = style()->pixelMetric(QStyle::PM_TabBarBaseOverlap, nullptr, this);
    base.rect = QRect(0, height() - overlap, width(), overlap);
    base.selectedTabRect = tabRect(m_current);
    // Only the bottom row is given as the bar, since it is the one that touches the base line.
    base.tabBarRect = QRect(0, height() - TabHeight(), width(), TabHeight());
    painter.drawPrimitive(QStyle::PE_FrameTabBarBase, base);
    // The chosen tab last: it stands over its neighbours' edges.
    for (int i = 0; i < count(); ++i) {
        if (i == m_current) continue;
        QStyleOptionTab option;
        InitOption(option, i);
        painter.drawControl(QStyle::CE_TabBarTab, option);
    }
    if (m_current >= 0) {
        QStyleOptionTab option;
        InitOption(option, m_current);
        painter.drawControl(QStyle::CE_TabBarTab, option);
    }
}

// Gives -1 for the bare space beside the tabs, which a single row can leave as it is not
// stretched.
int SheetTabs::TabAt(const QPoint& point) const {
    for (int i = 0; i < count(); ++i)
        if (m_tabs[static_cast<std::size_t>(i)].rect.contains(point)) return i;
    return -1;
}

void SheetTabs::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    if (const int index = TabAt(event->pos()); index >= 0) setCurrentIndex(index);
}

void SheetTabs::mouseMoveEvent(QMouseEvent* event) {
    // Repaints only when the pointer crosses to another tab, not on every move.
    if (const int index = TabAt(event->pos()); index != m_hovered) {
        m_hovered = index;
        update();
    }
    QWidget::mouseMoveEvent(event);
}

void SheetTabs::leaveEvent(QEvent* event) {
    // No more moves arrive once the pointer is outside, so the highlight must be cleared here.
    m_hovered = -1;
    update();
    QWidget::leaveEvent(event);
}

void SheetTabs::keyPressEvent(QKeyEvent* event) {
    // The arrow keys choose the tab before or after, as on a tab bar.
    if (event->key() == Qt::Key_Left && m_current > 0) return setCurrentIndex(m_current - 1);
    // Goes by index, so it steps from the end of one row to the start of the next. With no tabs
    // m_current is -1 and neither arrow passes its test.
    if (event->key() == Qt::Key_Right && m_current + 1 < count()) return setCurrentIndex(m_current + 1);
    // Other keys, and arrows at either end, go to QWidget, which leaves them for the parent.
    QWidget::keyPressEvent(event);
}

void SheetTabs::resizeEvent(QResizeEvent* event) {
    // The width decides how the tabs break into rows and how far they stretch.
    LayOut();
    QWidget::resizeEvent(event);
}

void SheetTabs::changeEvent(QEvent* event) {
    // Both change what NaturalSize measures, so the parent's layout must ask for the size again
    // and the rows be made anew.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        updateGeometry();
        LayOut();
    }
    QWidget::changeEvent(event);
}

}  // namespace platform::ui::detail
