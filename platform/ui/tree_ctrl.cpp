/*
 * Runs a dialog's tree on a QTreeWidget whose item addresses serve as the handles. CTreeCtrl's
 * methods fetch the widget with Tree, turn a handle into an item with Find, and put a Quiet around
 * changes that could raise a notification. User actions come the other way, through TreeWidget's
 * signal handlers and mousePressEvent into the notify function. Images are kept as indices in the
 * items' data, and ShowImage turns them into icons.
 */
#include "platform/ui/tree_ctrl.h"

#include <QHeaderView>
#include <QMouseEvent>
#include <QSignalBlocker>
#include <QTreeWidget>

#include "platform/ui/image_list.h"
#include "platform/ui/messages.h"
#include "platform/ui/qt_text.h"

namespace {

using platform::ui::FromQt;
using platform::ui::ToQt;

// Kept in column 0 of each item, beside Qt's own roles for text, icon and check state.
constexpr int kDataRole = Qt::UserRole + 1;
constexpr int kImageRole = Qt::UserRole + 2;
constexpr int kSelectedImageRole = Qt::UserRole + 3;

// The widget behind the control. It turns Qt's signals into notification codes and picks each
// item's icon by whether the item is the current one.
class TreeWidget : public QTreeWidget {
public:
    TreeWidget(QWidget* parent, bool checkBoxes, std::function<void(UINT)> notify)
        : QTreeWidget(parent), checkBoxes(checkBoxes), m_notify(std::move(notify)) {
        setHeaderHidden(true);
        setColumnCount(1);
        setSelectionMode(QAbstractItemView::SingleSelection);
        setEditTriggers(QAbstractItemView::NoEditTriggers);
        // Both items need a new icon, as the selected image moves from one to the other. This
        // happens under Quiet too; only the notification is held back.
        connect(this, &QTreeWidget::currentItemChanged, [this](QTreeWidgetItem* now, QTreeWidgetItem* before) {
            ShowImage(before);
            ShowImage(now);
            if (!quiet) m_notify(TVN_SELCHANGED);
        });
        // Qt raises this for a change of any item data, not just the check box. Texts cannot be
        // edited by the user, and Quiet and ShowImage silence the code's own changes, so a click
        // on a check box is what remains.
        connect(this, &QTreeWidget::itemChanged, [this](QTreeWidgetItem*, int) {
            if (!quiet) m_notify(TVN_CHECKCHANGED);
        });
        connect(this, &QTreeWidget::itemDoubleClicked, [this](QTreeWidgetItem*, int) { m_notify(NM_DBLCLK); });
    }

    void ShowImage(QTreeWidgetItem* item) {
        if (item == nullptr) return;
        const bool selected = item == currentItem();
        const int index = item->data(0, selected ? kSelectedImageRole : kImageRole).toInt();
        const QImage* image = images ? images->Image(index) : nullptr;
        // Setting the icon is an item change as well and would be reported as TVN_CHECKCHANGED.
        // Only the widget's signals are blocked, not the model's, so the view still repaints.
        const QSignalBlocker hush(this);
        item->setIcon(0, image ? QIcon(QPixmap::fromImage(*image)) : QIcon());
    }
    void ShowAllImages() {
        for (QTreeWidgetItemIterator it(this); *it; ++it) ShowImage(*it);
    }

    // A user's right click selects the item under the pointer, then tells the dialog.
    void RightClick(QTreeWidgetItem* item) {
        // If this moves the selection, TVN_SELCHANGED is sent before NM_RCLICK. On bare space the
        // selection stays and NM_RCLICK is still sent.
        if (item) setCurrentItem(item);
        m_notify(NM_RCLICK);
    }

    bool checkBoxes;
    bool quiet = false;
    CImageList* images = nullptr;

protected:
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() == Qt::RightButton) {
            // Recorded before the notification, so that its handler can already read the position.
            platform::ui::detail::SetMessagePos(event->globalPos().x(), event->globalPos().y());
            RightClick(itemAt(event->pos()));
            return;
        }
        QTreeWidget::mousePressEvent(event);
    }

private:
    std::function<void(UINT)> m_notify;
};

// TreeWidget has no Q_OBJECT of its own, so dynamic_cast rather than qobject_cast tells it from
// other widgets.
TreeWidget* Tree(const QPointer<QWidget>& widget) { return dynamic_cast<TreeWidget*>(widget.data()); }

// The result may point to a deleted item, so it is only compared in Find and not dereferenced.
QTreeWidgetItem* ItemOf(HTREEITEM item) { return reinterpret_cast<QTreeWidgetItem*>(item); }
HTREEITEM HandleOf(QTreeWidgetItem* item) { return reinterpret_cast<HTREEITEM>(item); }

// An item of this tree, or null: handles are checked before use, as the tree itself would.
QTreeWidgetItem* Find(TreeWidget* tree, HTREEITEM item) {
    // The special handles are no addresses of items. The search then walks the whole tree, so its
    // cost grows with the number of items.
    if (!tree || item == nullptr || item == TVI_ROOT || item == TVI_FIRST || item == TVI_LAST) return nullptr;
    for (QTreeWidgetItemIterator it(tree); *it; ++it)
        if (*it == ItemOf(item)) return *it;
    return nullptr;
}

// Programmatic changes notify nobody.
struct Quiet {
    // Needs a tree that is not null. The flag does not count, so a Quiet inside another would end
    // the silence early.
    explicit Quiet(TreeWidget* tree) : tree(tree) { tree->quiet = true; }
    ~Quiet() { tree->quiet = false; }
    TreeWidget* tree;
};

}  // namespace

QWidget* CTreeCtrl::CreateWidget(QWidget* parent, bool checkBoxes, std::function<void(UINT)> notify) {
    return new TreeWidget(parent, checkBoxes, std::move(notify));
}

HTREEITEM CTreeCtrl::InsertItem(const std::string& text, int image, int selectedImage, HTREEITEM parent,
                                HTREEITEM after) {
    TreeWidget* tree = Tree(m_widget);
    if (!tree) return nullptr;
    // A null parent means the top level, as TVI_ROOT does; an unknown one makes the insertion
    // fail.
    QTreeWidgetItem* parentItem = parent == TVI_ROOT || parent == nullptr ? tree->invisibleRootItem()
                                                                         : Find(tree, parent);
    if (!parentItem) return nullptr;
    int index = parentItem->childCount();
    if (after == TVI_FIRST) {
        index = 0;
    } else if (after != TVI_LAST && after != nullptr) {
        // `after` must be a direct child of the parent. For a top-level item parent() is null, not
        // the invisible root, hence the translation in the test.
        QTreeWidgetItem* previous = Find(tree, after);
        if (!previous || previous->parent() != (parentItem == tree->invisibleRootItem() ? nullptr : parentItem))
            return nullptr;
        // After the second of three children the index is 1 + 1 = 2.
        index = parentItem->indexOfChild(previous) + 1;
    }
    const Quiet quiet(tree);
    auto* item = new QTreeWidgetItem(QStringList(ToQt(text)));
    item->setData(0, kImageRole, image);
    // Without an image of its own for the selected state, the item keeps the normal one.
    item->setData(0, kSelectedImageRole, selectedImage < 0 ? image : selectedImage);
    // An item shows a check box only once it has a check state, so it is set just for trees that
    // want boxes.
    if (tree->checkBoxes) item->setCheckState(0, Qt::Unchecked);
    parentItem->insertChild(index, item);
    tree->ShowImage(item);
    return HandleOf(item);
}

BOOL CTreeCtrl::DeleteItem(HTREEITEM item) {
    TreeWidget* tree = Tree(m_widget);
    // Handed on before a Quiet is made here, as DeleteAllItems makes its own.
    if (item == TVI_ROOT) return DeleteAllItems();
    QTreeWidgetItem* found = Find(tree, item);
    if (!found) return FALSE;
    const Quiet quiet(tree);
    // The destructor takes the item out of the tree and deletes its children too, so their handles
    // end with it.
    delete found;
    return TRUE;
}

BOOL CTreeCtrl::DeleteAllItems() {
    TreeWidget* tree = Tree(m_widget);
    if (!tree) return FALSE;
    const Quiet quiet(tree);
    tree->clear();
    return TRUE;
}

// Counts items at every level, those under collapsed parents included.
UINT CTreeCtrl::GetCount() const {
    UINT count = 0;
    if (TreeWidget* tree = Tree(m_widget))
        for (QTreeWidgetItemIterator it(tree); *it; ++it) ++count;
    return count;
}

HTREEITEM CTreeCtrl::GetRootItem() const {
    TreeWidget* tree = Tree(m_widget);
    return tree && tree->topLevelItemCount() > 0 ? HandleOf(tree->topLevelItem(0)) : nullptr;
}

HTREEITEM CTreeCtrl::GetChildItem(HTREEITEM item) const {
    TreeWidget* tree = Tree(m_widget);
    if (item == TVI_ROOT || item == nullptr) return GetRootItem();
    QTreeWidgetItem* found = Find(tree, item);
    return found && found->childCount() > 0 ? HandleOf(found->child(0)) : nullptr;
}

HTREEITEM CTreeCtrl::GetNextSiblingItem(HTREEITEM item) const {
    TreeWidget* tree = Tree(m_widget);
    QTreeWidgetItem* found = Find(tree, item);
    if (!found) return nullptr;
    // Top-level items have no parent(), yet their order is known to the invisible root.
    QTreeWidgetItem* parent = found->parent() ? found->parent() : tree->invisibleRootItem();
    const int next = parent->indexOfChild(found) + 1;
    return next < parent->childCount() ? HandleOf(parent->child(next)) : nullptr;
}

// Null for a top-level item as well as for an unknown one; TVI_ROOT is not returned.
HTREEITEM CTreeCtrl::GetParentItem(HTREEITEM item) const {
    QTreeWidgetItem* found = Find(Tree(m_widget), item);
    return found ? HandleOf(found->parent()) : nullptr;
}

BOOL CTreeCtrl::ItemHasChildren(HTREEITEM item) const {
    QTreeWidgetItem* found = Find(Tree(m_widget), item);
    return found && found->childCount() > 0 ? TRUE : FALSE;
}

HTREEITEM CTreeCtrl::GetSelectedItem() const {
    TreeWidget* tree = Tree(m_widget);
    return tree ? HandleOf(tree->currentItem()) : nullptr;
}

HTREEITEM CTreeCtrl::HitTest(CPoint point, UINT* flags) const {
    TreeWidget* tree = Tree(m_widget);
    QTreeWidgetItem* item = nullptr;
    if (tree) {
        // The point counts from the widget's corner, itemAt from the viewport's. The check that
        // follows keeps a point on the frame or a scroll bar from finding the row beside it.
        const QPoint inView = tree->viewport()->mapFrom(tree, QPoint(point.x, point.y));
        if (tree->viewport()->rect().contains(inView)) item = tree->itemAt(inView);
    }
    if (flags) *flags = item ? TVHT_ONITEM : TVHT_NOWHERE;
    return HandleOf(item);
}

BOOL CTreeCtrl::GetItemRect(HTREEITEM item, CRect* rect, BOOL textOnly) const {
    TreeWidget* tree = Tree(m_widget);
    QTreeWidgetItem* found = Find(tree, item);
    if (!found || !rect) return FALSE;
    QRect r = tree->visualItemRect(found);
    // Empty for an item hidden under a collapsed parent, which thus has no place to give.
    if (r.isEmpty()) return FALSE;
    // The item's rectangle starts after its indent; the whole line starts at the viewport's left
    // edge.
    if (!textOnly) r.setLeft(0);
    // The way back from HitTest's mapping. The right and bottom stored next lie one past the last
    // pixel: left 20 and width 80 give 100, where QRect::right() would give 99.
    r.moveTopLeft(tree->viewport()->mapTo(tree, r.topLeft()));
    *rect = {r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
    return TRUE;
}

BOOL CTreeCtrl::SelectItem(HTREEITEM item) {
    TreeWidget* tree = Tree(m_widget);
    if (!tree) return FALSE;
    // A null handle clears the selection, while a handle that is not in the tree fails and leaves
    // it alone.
    QTreeWidgetItem* found = item ? Find(tree, item) : nullptr;
    if (item && !found) return FALSE;
    const Quiet quiet(tree);
    tree->setCurrentItem(found);
    return TRUE;
}

BOOL CTreeCtrl::Expand(HTREEITEM item, UINT code) {
    QTreeWidgetItem* found = Find(Tree(m_widget), item);
    if (!found) return FALSE;
    // Any other code, and a toggle of an open item, collapses.
    const bool expand = code == TVE_EXPAND || (code == TVE_TOGGLE && !found->isExpanded());
    found->setExpanded(expand);
    return TRUE;
}

BOOL CTreeCtrl::IsExpanded(HTREEITEM item) const {
    QTreeWidgetItem* found = Find(Tree(m_widget), item);
    return found && found->isExpanded() ? TRUE : FALSE;
}

BOOL CTreeCtrl::EnsureVisible(HTREEITEM item) {
    TreeWidget* tree = Tree(m_widget);
    QTreeWidgetItem* found = Find(tree, item);
    if (!found) return FALSE;
    // Qt opens collapsed parents on the way to the item.
    tree->scrollToItem(found);
    return TRUE;
}

std::string CTreeCtrl::GetItemText(HTREEITEM item) const {
    QTreeWidgetItem* found = Find(Tree(m_widget), item);
    return found ? FromQt(found->text(0)) : std::string();
}

BOOL CTreeCtrl::SetItemText(HTREEITEM item, const std::string& text) {
    TreeWidget* tree = Tree(m_widget);
    QTreeWidgetItem* found = Find(tree, item);
    if (!found) return FALSE;
    const Quiet quiet(tree);
    found->setText(0, ToQt(text));
    return TRUE;
}

DWORD_PTR CTreeCtrl::GetItemData(HTREEITEM item) const {
    QTreeWidgetItem* found = Find(Tree(m_widget), item);
    // 0 for an unknown item and also for one that was never given a number.
    return found ? static_cast<DWORD_PTR>(found->data(0, kDataRole).toULongLong()) : 0;
}

BOOL CTreeCtrl::SetItemData(HTREEITEM item, DWORD_PTR data) {
    TreeWidget* tree = Tree(m_widget);
    QTreeWidgetItem* found = Find(tree, item);
    if (!found) return FALSE;
    // Even this unseen number raises itemChanged, which would reach the dialog as
    // TVN_CHECKCHANGED.
    const Quiet quiet(tree);
    found->setData(0, kDataRole, static_cast<qulonglong>(data));
    return TRUE;
}

BOOL CTreeCtrl::SetItemImage(HTREEITEM item, int image, int selectedImage) {
    TreeWidget* tree = Tree(m_widget);
    QTreeWidgetItem* found = Find(tree, item);
    if (!found) return FALSE;
    const Quiet quiet(tree);
    found->setData(0, kImageRole, image);
    // Stored as given, without InsertItem's fallback to the normal image.
    found->setData(0, kSelectedImageRole, selectedImage);
    tree->ShowImage(found);
    return TRUE;
}

BOOL CTreeCtrl::GetItemImage(HTREEITEM item, int& image, int& selectedImage) const {
    QTreeWidgetItem* found = Find(Tree(m_widget), item);
    // On failure both outputs keep what the caller had in them.
    if (!found) return FALSE;
    image = found->data(0, kImageRole).toInt();
    selectedImage = found->data(0, kSelectedImageRole).toInt();
    return TRUE;
}

BOOL CTreeCtrl::SetCheck(HTREEITEM item, BOOL checked) {
    TreeWidget* tree = Tree(m_widget);
    QTreeWidgetItem* found = Find(tree, item);
    // Setting a state would make a check box appear, so a tree without boxes refuses.
    if (!found || !tree->checkBoxes) return FALSE;
    const Quiet quiet(tree);
    found->setCheckState(0, checked ? Qt::Checked : Qt::Unchecked);
    return TRUE;
}

BOOL CTreeCtrl::GetCheck(HTREEITEM item) const {
    QTreeWidgetItem* found = Find(Tree(m_widget), item);
    return found && found->checkState(0) == Qt::Checked ? TRUE : FALSE;
}

CImageList* CTreeCtrl::SetImageList(CImageList* images) {
    TreeWidget* tree = Tree(m_widget);
    if (!tree) return nullptr;
    CImageList* before = tree->images;
    tree->images = images;
    // Icons are copies made from the old list, so each is made anew; a null list removes them.
    tree->ShowAllImages();
    return before;
}
