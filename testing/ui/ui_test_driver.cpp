/*
 * Plays the user's part in tests of the dialog facade. While a driver lives, its hooks take the
 * place of message boxes, dialogs, popup menus and file choosers: they record what was to be shown
 * and take the next queued answer, so a test queues its answers before it runs the code that opens
 * the window. Inside a dialog's script the free functions act on single controls, going from a
 * control id to the Qt widget behind it and then changing that widget or sending it events. The
 * grab functions read pictures back. After the last test a global test environment ends the Qt
 * application.
 */
#include "testing/ui/ui_test_driver.h"

#include <gtest/gtest.h>

#include <qpa/qplatformbackingstore.h>
#include <qpa/qwindowsysteminterface.h>

#include <QAbstractButton>
#include <QApplication>
#include <QBackingStore>
#include <QComboBox>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <algorithm>
#include <QTableWidget>
#include <QWidget>

#include <QSlider>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>
#include <QTreeWidget>

#include "platform/ui/combo_box.h"
#include "platform/ui/html_view.h"
#include "platform/ui/menu.h"
#include "platform/ui/menu_hooks.h"
#include "platform/ui/property_sheet.h"
#include "platform/ui/slider_ctrl.h"
#include "platform/ui/tree_ctrl.h"
#include "platform/ui/picture_internal.h"
#include "platform/ui/dialog.h"
#include "platform/ui/dialog_hooks.h"
#include "platform/ui/label.h"
#include "platform/ui/messages.h"
#include "platform/ui/report_ctrl.h"
#include "platform/ui/screen.h"
#include "platform/ui/ui_hooks.h"
#include "platform/ui/ui_thread.h"

namespace platform::ui::testing {
namespace {

// Only the button set counts: the mask drops the icon and default-button flags, so MB_YESNO |
// MB_DEFBUTTON2 still gives IDYES. MB_OK and MB_OKCANCEL both end in the default case.
int FirstButtonOf(UINT type) {
    switch (type & MB_TYPEMASK) {
        case MB_ABORTRETRYIGNORE:
            return IDABORT;
        case MB_YESNOCANCEL:
        case MB_YESNO:
            return IDYES;
        case MB_RETRYCANCEL:
            return IDRETRY;
        default:
            return IDOK;
    }
}

}  // namespace

// The hooks are shared slots and their lambdas hold this driver's address, so only one driver may
// live at a time: a second would take over the first one's hooks, and whichever is destroyed first
// would clear them for both.
UiTestDriver::UiTestDriver() {
    // Tests draw off screen unless told otherwise; this counts only before Qt starts.
    if (QApplication::instance() == nullptr && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    detail::GetMessageBoxHook() = [this](HWND owner, const std::string& text, const std::string& caption,
                                         UINT type) {
        m_boxes.push_back({owner != nullptr, text, caption, type});
        // A queued answer is returned as it is, without a check that the box has such a button.
        if (m_answers.empty()) return FirstButtonOf(type);
        int answer = m_answers.front();
        m_answers.erase(m_answers.begin());
        return answer;
    };
    detail::GetDialogHook() = [this](CDialog& dialog) {
        // Recorded before the script runs, so a dialog opened from within a script is listed after
        // the one that opened it.
        m_dialogs.push_back(dialog.GetTemplateId());
        if (m_scripts.empty()) {
            ++m_unexpected;
        } else {
            // The script leaves the queue before it runs: it may open a further dialog, which
            // enters this hook again and must find the script after it at the front.
            auto script = std::move(m_scripts.front());
            m_scripts.erase(m_scripts.begin());
            script(dialog);
        }
        // Ends a dialog that its script left open or that had no script, so the test does not hang
        // in a modal loop. One the script already closed keeps its own result.
        if (dialog.IsRunning()) dialog.EndDialog(IDCANCEL);
    };
    detail::GetPopupMenuHook() = [this](const CMenu& menu, int x, int y) -> UINT {
        m_menuPoints.push_back({x, y});
        std::vector<std::string> texts;
        for (const CMenu::Item& item : menu.GetItems()) texts.push_back((item.flags & MF_SEPARATOR) ? "-" : item.text);
        m_menus.push_back(std::move(texts));
        // 0 means that the menu was dismissed. A queued id is not compared with the menu's items,
        // so a test that cares whether the item was offered must look in PopupMenus().
        if (m_popupChoices.empty()) return 0;
        const UINT choice = m_popupChoices.front();
        m_popupChoices.erase(m_popupChoices.begin());
        return choice;
    };
    detail::GetFileDialogHook() = [this](const std::string& title, bool /*folder*/) -> std::optional<std::string> {
        m_fileDialogs.push_back(title);
        // An empty queue and a queued std::nullopt have the same effect: the dialog is cancelled.
        if (m_fileAnswers.empty()) return std::nullopt;
        auto answer = std::move(m_fileAnswers.front());
        m_fileAnswers.erase(m_fileAnswers.begin());
        return answer;
    };
    detail::GetFolderBrowserHook() = [this]() -> detail::FolderBrowserScript {
        // An empty function says that no script is waiting.
        if (m_folderScripts.empty()) return nullptr;
        auto script = std::move(m_folderScripts.front());
        m_folderScripts.erase(m_folderScripts.begin());
        // The script is moved into the returned function, since its place in the queue is already
        // gone. The caption is recorded only when that function runs with the browser.
        return [this, script = std::move(script)](FolderBrowser& browser) {
            m_fileDialogs.push_back(browser.Caption());
            script(browser);
        };
    };
}

void UiTestDriver::ChooseNextPopupItem(UINT id) { m_popupChoices.push_back(id); }

void UiTestDriver::AnswerNextFileDialog(std::optional<std::string> path) { m_fileAnswers.push_back(std::move(path)); }

void UiTestDriver::OnNextFolderBrowser(std::function<void(FolderBrowser&)> script) {
    m_folderScripts.push_back(std::move(script));
}

// Clears the hooks because they point into this object and would otherwise be called after its
// end. Answers and scripts still queued are dropped without a report.
UiTestDriver::~UiTestDriver() {
    detail::GetMessageBoxHook() = nullptr;
    detail::GetDialogHook() = nullptr;
    detail::GetPopupMenuHook() = nullptr;
    detail::GetFileDialogHook() = nullptr;
    detail::GetFolderBrowserHook() = nullptr;
}

void UiTestDriver::OnNextDialog(std::function<void(CDialog&)> script) {
    m_scripts.push_back(std::move(script));
}

void UiTestDriver::AnswerNextMessageBox(int result) { m_answers.push_back(result); }

bool Click(CDialog& dialog, int id) {
    CWnd* item = dialog.GetDlgItem(id);
    // A label's widget need not be a button, so links are handled first, through the facade's own
    // click handler.
    if (auto* label = dynamic_cast<CLabel*>(item)) {
        if (!label->IsLink() || !label->IsWindowEnabled() || !label->IsWindowVisible()) return false;
        label->OnClicked();
        return true;
    }
    auto* button = item ? qobject_cast<QAbstractButton*>(item->GetWidget()) : nullptr;
    // isHidden() looks at the control's own state only: a button that is not hidden itself counts
    // as reachable even while its parent is not on screen.
    if (!button || !button->isEnabled() || button->isHidden()) return false;
    // The click may run a handler that ends the dialog, so nothing of it is touched afterwards.
    button->click();
    return true;
}

bool ChooseComboItem(CDialog& dialog, int id, int index) {
    auto* list = dynamic_cast<CComboBox*>(dialog.GetDlgItem(id));
    auto* combo = list ? qobject_cast<QComboBox*>(list->GetWidget()) : nullptr;
    if (!combo || !combo->isEnabled() || combo->isHidden() || index < 0 || index >= combo->count()) return false;
    // What choosing in the dropped list does: the entry becomes current, as the user's.
    combo->setCurrentIndex(index);
    // setCurrentIndex() does not emit this signal, and emits no change when the entry is already
    // current. A user's choice does emit it, even for the same entry.
    emit combo->activated(index);
    return true;
}

bool ChooseComboText(CDialog& dialog, int id, const std::string& text) {
    auto* list = dynamic_cast<CComboBox*>(dialog.GetDlgItem(id));
    if (!list) return false;
    // The position in the facade's list is used as the index in the Qt list, so the two must keep
    // the same order. The first match decides: if the list is disabled, the result is false.
    for (int i = 0; i < list->GetCount(); ++i)
        if (list->GetLBText(i) == text) return ChooseComboItem(dialog, id, i);
    return false;
}

bool ClickItemCheck(CDialog& dialog, int id, int row, int column) {
    auto* report = dynamic_cast<CReportCtrl*>(dialog.GetDlgItem(id));
    auto* table = report ? dynamic_cast<QTableWidget*>(report->GetWidget()) : nullptr;
    QTableWidgetItem* item = table ? table->item(row, column) : nullptr;
    // item() gives null for a row or column out of range and for a cell that was never filled, so
    // those need no range check.
    if (!item || !(item->flags() & Qt::ItemIsUserCheckable) || !table->isEnabled() || table->isHidden())
        return false;
    // What the table does when the box is clicked.
    item->setCheckState(item->checkState() == Qt::Checked ? Qt::Unchecked : Qt::Checked);
    return true;
}

namespace {

// The table of a dialog's report list when a user could reach it and the rows exist.
QTableWidget* ReachableTable(CDialog& dialog, int id, const std::vector<int>& rows) {
    auto* report = dynamic_cast<CReportCtrl*>(dialog.GetDlgItem(id));
    auto* table = report ? dynamic_cast<QTableWidget*>(report->GetWidget()) : nullptr;
    if (!table || !table->isEnabled() || table->isHidden()) return nullptr;
    // An empty row list passes, which lets SelectReportRows clear the selection by selecting
    // nothing.
    for (int row : rows)
        if (row < 0 || row >= table->rowCount()) return nullptr;
    return table;
}

}  // namespace

// The rows are all checked before the old selection is cleared, so a call that returns false
// leaves the selection as it was.
bool SelectReportRows(CDialog& dialog, int id, const std::vector<int>& rows) {
    QTableWidget* table = ReachableTable(dialog, id, rows);
    if (!table) return false;
    table->clearSelection();
    for (int row : rows) {
        // The Select flag adds to the selection instead of replacing it. With rows {1, 3} both end
        // up selected and row 3 is the current one; with single selection the loop stops after row
        // 1.
        table->setCurrentCell(row, 0, QItemSelectionModel::Select | QItemSelectionModel::Rows);
        if (table->selectionMode() == QAbstractItemView::SingleSelection) break;
    }
    return true;
}

bool DoubleClickReportRow(CDialog& dialog, int id, int row) {
    QTableWidget* table = ReachableTable(dialog, id, {row});
    if (!table) return false;
    // The row becomes current before the signal, so a handler that asks for the current row gets
    // this one.
    table->setCurrentCell(row, 0);
    emit table->cellDoubleClicked(row, 0);
    return true;
}

bool ClickTab(CPropertySheet& sheet, int index) {
    platform::ui::detail::SheetTabs* bar = sheet.TabBar();
    // isVisible() is stricter than the isHidden() used for other controls: the click below needs a
    // bar that is really shown and laid out.
    if (!bar || !bar->isVisible() || index < 0 || index >= bar->count()) return false;
    // A click where the tab is drawn, as a user makes it.
    const QRect tab = bar->tabRect(index);
    // A tab that is cut off or scrolled out of the bar cannot be clicked as drawn, and counts as
    // out of reach.
    if (tab.isEmpty() || !bar->rect().contains(tab)) return false;
    QMouseEvent press(QEvent::MouseButtonPress, tab.center(), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(bar, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, tab.center(), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(bar, &release);
    // Judged by the outcome: a page change that was refused gives false, and a click on the tab
    // already active gives true.
    return sheet.GetActiveIndex() == index;
}

namespace {

// The tree widget of a dialog's tree control and one of its items, when a user could reach them.
std::pair<QTreeWidget*, QTreeWidgetItem*> TreeItem(CDialog& dialog, int id, TREEITEM__* handle) {
    auto* tree = dynamic_cast<CTreeCtrl*>(dialog.GetDlgItem(id));
    auto* widget = tree ? qobject_cast<QTreeWidget*>(tree->GetWidget()) : nullptr;
    if (!widget || !widget->isEnabled() || widget->isHidden()) return {nullptr, nullptr};
    // The handle is the item's address and is only compared, never followed, so null or an unknown
    // handle simply finds nothing. The walk includes items under collapsed parents.
    for (QTreeWidgetItemIterator it(widget); *it; ++it)
        if (reinterpret_cast<TREEITEM__*>(*it) == handle) return {widget, *it};
    return {nullptr, nullptr};
}

}  // namespace

bool SelectTreeItem(CDialog& dialog, int id, TREEITEM__* item) {
    auto [tree, found] = TreeItem(dialog, id, item);
    if (!found) return false;
    tree->setCurrentItem(found);
    return true;
}

bool ClickTreeItemCheck(CDialog& dialog, int id, TREEITEM__* item) {
    auto [tree, found] = TreeItem(dialog, id, item);
    // Tree items carry the checkable flag by default, so the flag alone does not show that there
    // is a box; one is drawn only when a check state has been set.
    if (!found || !(found->flags() & Qt::ItemIsUserCheckable) || found->data(0, Qt::CheckStateRole).isNull()) return false;
    found->setCheckState(0, found->checkState(0) == Qt::Checked ? Qt::Unchecked : Qt::Checked);
    return true;
}

bool RightClickTreeItem(CDialog& dialog, int id, TREEITEM__* item) {
    auto [tree, found] = TreeItem(dialog, id, item);
    if (!found) return false;
    // Brings the item into view first, as the point below is in viewport coordinates and would lie
    // outside for an item scrolled away.
    tree->scrollToItem(found);
    const QPoint at = tree->visualItemRect(found).center();
    QMouseEvent press(QEvent::MouseButtonPress, at, tree->viewport()->mapToGlobal(at), Qt::RightButton,
                      Qt::RightButton, Qt::NoModifier);
    // Goes to the viewport, which is where an item view receives its mouse events. True tells that
    // the item was found, not that something handled the click.
    QApplication::sendEvent(tree->viewport(), &press);
    return true;
}

bool DoubleClickTreeItem(CDialog& dialog, int id, TREEITEM__* item) {
    auto [tree, found] = TreeItem(dialog, id, item);
    if (!found) return false;
    tree->setCurrentItem(found);
    emit tree->itemDoubleClicked(found, 0);
    return true;
}

bool MoveSlider(CDialog& dialog, int id, int position) {
    auto* slider = dynamic_cast<CSliderCtrl*>(dialog.GetDlgItem(id));
    auto* widget = slider ? qobject_cast<QSlider*>(slider->GetWidget()) : nullptr;
    if (!widget || !widget->isEnabled() || widget->isHidden()) return false;
    // Qt clamps the value: 150 on a slider from 0 to 100 gives 100. If the slider already stands
    // there, no change is signalled, yet the result is true.
    widget->setValue(position);
    return true;
}

bool ClickHtmlLink(CHtmlView& view, const std::string& href) {
    auto* browser = qobject_cast<QTextBrowser*>(view.GetWidget());
    if (!browser) return false;
    // Takes each byte as one character. The address must match the href as the document has it,
    // since a relative link is not resolved before the comparison.
    const QString wanted = QString::fromLatin1(href.data(), static_cast<int>(href.size()));
    for (QTextBlock block = browser->document()->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat format = it.fragment().charFormat();
            if (format.isAnchor() && format.anchorHref() == wanted) {
                // Returns right after the signal, because a handler may load another page and so
                // invalidate the block and fragment iterators. A link split into several
                // fragments, say by bold text, is clicked once.
                emit browser->anchorClicked(QUrl(wanted));
                return true;
            }
        }
    }
    return false;
}

bool ChooseSystemCommand(CDialog& dialog, UINT id) {
    CMenu* menu = dialog.GetSystemMenu(FALSE);
    for (const CMenu::Item& item : menu->GetItems()) {
        if (!(item.flags & MF_SEPARATOR) && item.id == id) {
            // The command goes straight to the dialog's handler, which may end it, so the loop
            // does not go on to the next item.
            dialog.OnSysCommand(id);
            return true;
        }
    }
    return false;
}

bool SaveScreenshot(CDialog& dialog, const std::string& path) {
    QWidget* widget = dialog.GetWidget();
    return widget && widget->grab().save(QString::fromLocal8Bit(path.c_str()));
}

QImage GrabScreen() { return detail::ShownWindowsImage(); }

bool SaveScreenScreenshot(const std::string& path) { return SaveScreenPicture(path); }

QImage GrabWindow(const CWnd& window) {
    QWidget* widget = window.GetWidget();
    // grab() makes the widget paint afresh, unlike GrabShownWindow. The fixed format lets pictures
    // be compared pixel by pixel.
    return widget ? widget->grab().toImage().convertToFormat(QImage::Format_RGB32) : QImage();
}

QImage GrabShownWindow(const CWnd& window) {
    QWidget* widget = window.GetWidget();
    if (widget == nullptr) return {};
    QWidget* top = widget->window();
    QBackingStore* store = top->backingStore();
    // No backing store means that the window has not been shown yet, and the picture is empty.
    if (store == nullptr || store->handle() == nullptr) return {};
    // The raster platforms paint into an image; others can hand one out.
    const auto* painted = dynamic_cast<const QImage*>(store->paintDevice());
    const QImage shown = painted != nullptr ? *painted : store->handle()->toImage();
    // The store holds the whole top-level window, so a control's part is cut out: one of 100 by 30
    // at (10, 20) in its dialog gives that rectangle.
    const QRect area(widget->mapTo(top, QPoint(0, 0)), widget->size());
    return shown.copy(area).convertToFormat(QImage::Format_RGB32);
}

namespace {

// The Qt key of a virtual key, with whether it is on the keypad.
std::pair<int, bool> QtKeyOf(UINT vk) {
    // Digits and capital letters have the same codes as virtual keys, in ASCII and as Qt keys, so
    // they pass unchanged. The keypad's digits map to the same Qt keys and differ only in the
    // flag: VK_NUMPAD7 gives Key_7 with true.
    if ((vk >= '0' && vk <= '9') || (vk >= 'A' && vk <= 'Z')) return {int(vk), false};
    if (vk >= VK_NUMPAD0 && vk <= VK_NUMPAD0 + 9) return {Qt::Key_0 + int(vk - VK_NUMPAD0), true};
    if (vk >= VK_F1 && vk < VK_F1 + 24) return {Qt::Key_F1 + int(vk - VK_F1), false};
    switch (vk) {
        case VK_BACK: return {Qt::Key_Backspace, false};
        case VK_TAB: return {Qt::Key_Tab, false};
        case VK_RETURN: return {Qt::Key_Return, false};
        case VK_ESCAPE: return {Qt::Key_Escape, false};
        case VK_SPACE: return {Qt::Key_Space, false};
        case VK_LEFT: return {Qt::Key_Left, false};
        case VK_UP: return {Qt::Key_Up, false};
        case VK_RIGHT: return {Qt::Key_Right, false};
        case VK_DOWN: return {Qt::Key_Down, false};
        case VK_DELETE: return {Qt::Key_Delete, false};
        case VK_MULTIPLY: return {Qt::Key_Asterisk, true};
        case VK_ADD: return {Qt::Key_Plus, true};
        case VK_SUBTRACT: return {Qt::Key_Minus, true};
        case VK_DIVIDE: return {Qt::Key_Slash, true};
        case VK_DECIMAL: return {Qt::Key_Period, true};
        default: return {Qt::Key_unknown, false};
    }
}

}  // namespace

void PressKey(CDialog& dialog, UINT virtualKey) {
    // A guarded pointer, since the key press may destroy the window, as Escape can.
    QPointer<QWidget> window = dialog.GetWidget();
    if (window == nullptr) return;
    QWidget* target = window->focusWidget() ? window->focusWidget() : window.data();
    const auto [key, keypad] = QtKeyOf(virtualKey);
    const Qt::KeyboardModifiers modifiers = keypad ? Qt::KeypadModifier : Qt::NoModifier;
    // The character the key types, as an unshifted keyboard gives it.
    QString text;
    if (key >= Qt::Key_0 && key <= Qt::Key_9) text = QChar('0' + (key - Qt::Key_0));
    // Letters come out in lower case: 'A' types "a".
    if (key >= Qt::Key_A && key <= Qt::Key_Z) text = QChar('a' + (key - Qt::Key_A));
    if (key == Qt::Key_Asterisk) text = "*";
    if (key == Qt::Key_Space) text = " ";
    QKeyEvent down(QEvent::KeyPress, key, modifiers, text);
    QApplication::sendEvent(target, &down);
    QKeyEvent up(QEvent::KeyRelease, key, modifiers, text);
    // The focus is looked up again because the press may have moved it, as Tab does; the release
    // then goes to the control that has it now.
    if (window) QApplication::sendEvent(window->focusWidget() ? window->focusWidget() : window.data(), &up);
}

// The events go to this window's own widget even where a child covers the point, so a click meant
// for a child needs the child's window and coordinates.
void ClickAt(CWnd& window, int x, int y) {
    QPointer<QWidget> widget = window.GetWidget();
    if (widget == nullptr) return;
    const QPointF at(x, y);
    QMouseEvent press(QEvent::MouseButtonPress, at, widget->mapToGlobal(at.toPoint()), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, widget->mapToGlobal(at.toPoint()), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    if (widget) QApplication::sendEvent(widget, &release);
}

}  // namespace platform::ui::testing

namespace {

// The application object that the first dialog (or the test) made is ended after the last test,
// while Qt's own globals still exist: kept to the end of the process, its screens and platform
// objects would lose their last references as Qt's globals go, and the leak checker would count
// them. The offscreen platform of Qt 5 never removes the screen it added; that is done here first.
// The system's programs keep the object: they end with the process, not with a test run.
class UiApplicationEnd : public ::testing::Environment {
public:
    void TearDown() override {
        if (QCoreApplication::instance() == nullptr) return;
        // Kept as a function so that it can run on the thread that owns the application. screens()
        // returns a copy of the list, so removing screens does not disturb the loop.
        const auto removeScreens = [] {
            if (QGuiApplication::platformName() == QLatin1String("offscreen")) {
                for (QScreen* screen : QGuiApplication::screens())
                    QWindowSystemInterface::handleScreenRemoved(screen->handle());
            }
        };
        // An application on the UI thread the facade started goes with that thread.
        if (!platform::ui::IsUiThread()) {
            // The screens must go while the UI thread still runs to remove them. The early return
            // keeps the application from being deleted here as well.
            platform::ui::CallOnUiThread(removeScreens);
            platform::ui::detail::EndFacadeUiThread();
            return;
        }
        removeScreens();
        delete QCoreApplication::instance();
    }
};

// The variable exists only so that its initialization registers the environment before the tests
// run. GoogleTest owns the object, so it must not be deleted here.
[[maybe_unused]] ::testing::Environment* const kUiApplicationEnd =
    ::testing::AddGlobalTestEnvironment(new UiApplicationEnd);

}  // namespace

// Qt's font lookup keeps fontconfig's caches until the process ends, and so does a Java VM started in
// a test program (a VM cannot be ended and started again); the leak checker of the sanitized test
// build is told so, for every test program that drives dialogs.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
    // The leak checker finds this function by its exact name. A leak is ignored when any frame of
    // its allocation stack matches a pattern, which also hides memory a test itself loses through
    // these libraries.
    return "leak:libfontconfig.so\nleak:libjvm.so\nleak:libjava.so\nleak:libzip.so\n";
}
