// The tabs of a property sheet: as many rows as their texts need at the width they are given, so
// that every tab is in sight (a toolkit's tab bar keeps one row and scrolls it). The tabs fill the
// rows in order; with more than one row each row is stretched to the full width, and the row of the
// chosen tab lies next to the pages (the rows turn round when a tab of another row is chosen). Drawn
// with the toolkit's style as its own tab bar draws its tabs. Not for the system's code.
#pragma once

#include <QRect>
#include <QString>
#include <QWidget>
#include <functional>
#include <vector>

class QStyleOptionTab;

namespace platform::ui::detail {

class SheetTabs : public QWidget {
public:
    explicit SheetTabs(QWidget* parent);

    int count() const { return static_cast<int>(m_tabs.size()); }
    void addTab(const QString& text);
    void removeTab(int index);
    void setTabText(int index, const QString& text);
    QString tabText(int index) const;
    int currentIndex() const { return m_current; }
    // Chooses the tab (no choice with no tabs) and tells onCurrentChanged when it is another.
    void setCurrentIndex(int index);
    // Where the tab lies in the widget (empty for none).
    QRect tabRect(int index) const;
    // The rows the tabs take at that width, and the height they need there.
    int rowCountForWidth(int width) const;
    int heightForWidth(int width) const override;
    bool hasHeightForWidth() const override { return true; }
    QSize sizeHint() const override;

    // Told the index of a tab chosen by the user or by setCurrentIndex.
    std::function<void(int)> onCurrentChanged;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    struct Tab {
        QString text;
        QRect rect;
        int row = 0;
    };
    QSize NaturalSize(int index) const;
    int TabHeight() const;
    // The tabs' rows at that width: the first index of each row.
    std::vector<int> RowStarts(int width) const;
    // Places the tabs for the widget's width and the chosen tab's row.
    void LayOut();
    void InitOption(QStyleOptionTab& option, int index) const;
    int TabAt(const QPoint& point) const;

    std::vector<Tab> m_tabs;
    int m_current = -1;
    int m_hovered = -1;
};

}  // namespace platform::ui::detail
