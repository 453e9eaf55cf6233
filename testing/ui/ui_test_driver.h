// The test seam of the facade: while a UiTestDriver lives, message boxes are recorded and
// answered without a window, and each modal dialog that starts is handed to the next script the
// test queued, which drives it by control id as a user would (click, read, close). Meant for
// tests under QT_QPA_PLATFORM=offscreen; the system's code never includes it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/gdi.h"
#include "platform/ui/menu_hooks.h"
#include "platform/ui/messages.h"
#include "platform/ui/ui_types.h"

class CDialog;
class CHtmlView;
class CMenu;
class CPropertySheet;
class CWnd;
struct TREEITEM__;
class QImage;

namespace platform::ui::testing {

// A folder browser as a script drives it (select, read OK and the status line, OK or Cancel).
using FolderBrowser = detail::FolderBrowserSession;

struct ShownMessageBox {
    bool hasOwner;
    std::string text;
    std::string caption;
    UINT type;
};

class UiTestDriver {
public:
    UiTestDriver();
    ~UiTestDriver();
    UiTestDriver(const UiTestDriver&) = delete;
    UiTestDriver& operator=(const UiTestDriver&) = delete;

    // The script for the next dialog that starts. A dialog the script leaves open is cancelled;
    // a dialog with no script left is cancelled at once and counted as unexpected.
    void OnNextDialog(std::function<void(CDialog&)> script);
    // The answer to the next message box; without one, a box is answered with its first button.
    void AnswerNextMessageBox(int result);

    // The item the user chooses in the next popup menu (0: none); without one, none is chosen.
    void ChooseNextPopupItem(UINT id);
    // The path the user chooses in the next file or folder dialog; none: Cancel. Without one, Cancel.
    void AnswerNextFileDialog(std::optional<std::string> path);
    // The script for the next folder browser, which then runs as it would for a user (taking
    // precedence over an answer of AnswerNextFileDialog).
    void OnNextFolderBrowser(std::function<void(FolderBrowser&)> script);

    const std::vector<ShownMessageBox>& MessageBoxes() const { return m_boxes; }
    // The texts of the popup menus shown, each its items' texts in order ("-" a separator).
    const std::vector<std::vector<std::string>>& PopupMenus() const { return m_menus; }
    // The screen points the popup menus were shown at, in the same order.
    const std::vector<CPoint>& PopupMenuPoints() const { return m_menuPoints; }
    // The titles of the file and folder dialogs shown.
    const std::vector<std::string>& FileDialogs() const { return m_fileDialogs; }
    // The template ids of the dialogs that started, in order.
    const std::vector<int>& DialogsShown() const { return m_dialogs; }
    int UnexpectedDialogs() const { return m_unexpected; }

private:
    std::vector<std::function<void(CDialog&)>> m_scripts;
    std::vector<int> m_answers;
    std::vector<ShownMessageBox> m_boxes;
    std::vector<UINT> m_popupChoices;
    std::vector<std::vector<std::string>> m_menus;
    std::vector<CPoint> m_menuPoints;
    std::vector<std::optional<std::string>> m_fileAnswers;
    std::vector<std::string> m_fileDialogs;
    std::vector<std::function<void(FolderBrowser&)>> m_folderScripts;
    std::vector<int> m_dialogs;
    int m_unexpected = 0;
};

// A user's click on a control of a running dialog: nothing happens (false) for a control that
// does not exist, is disabled or hidden (or is a label that is no link); a check box toggles, a
// radio button is checked, a link label notifies its dialog.
bool Click(CDialog& dialog, int id);
// A user's click on the check box in a cell of a report list: it toggles; false when the list, the
// cell or its check box does not exist, or the list is disabled or hidden.
bool ClickItemCheck(CDialog& dialog, int id, int row, int column);
// A user's selection of rows of a report list (only the first with single selection), and a
// double click on a row (it becomes the current row, then NM_DBLCLK). False when the list or a row
// does not exist, or the list is disabled or hidden.
bool SelectReportRows(CDialog& dialog, int id, const std::vector<int>& rows);
bool DoubleClickReportRow(CDialog& dialog, int id, int row);
// A user's choice in a drop-down list, by the entry's index or by its text (the first entry with
// exactly that text): false when the list or the entry does not exist, or the list is disabled or
// hidden.
bool ChooseComboItem(CDialog& dialog, int id, int index);
bool ChooseComboText(CDialog& dialog, int id, const std::string& text);
// A user's click on a tab of a property sheet: true when that page became the active one.
bool ClickTab(CPropertySheet& sheet, int index);
// A user's actions on the items of a tree (by handle): select, click the check box, right-click
// (selects, then NM_RCLICK), double-click. False when the tree or the item does not exist, or the
// tree is disabled or hidden.
bool SelectTreeItem(CDialog& dialog, int id, TREEITEM__* item);
bool ClickTreeItemCheck(CDialog& dialog, int id, TREEITEM__* item);
bool RightClickTreeItem(CDialog& dialog, int id, TREEITEM__* item);
bool DoubleClickTreeItem(CDialog& dialog, int id, TREEITEM__* item);
// A user's move of a slider to a position (clamped to its range).
bool MoveSlider(CDialog& dialog, int id, int position);
// A user's click on the link with that address in an HTML view: false when the view shows no
// such link.
bool ClickHtmlLink(CHtmlView& view, const std::string& href);
// A user's choice of an item of the dialog's window menu.
bool ChooseSystemCommand(CDialog& dialog, UINT id);
// The running dialog as a picture file (the format from the file name, e.g. ".png").
bool SaveScreenshot(CDialog& dialog, const std::string& path);
// Runs the UI thread's messages (timers included) until the condition holds; false when it did not
// within the bound.
template <typename Condition>
bool PumpUntil(Condition condition, std::chrono::seconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        platform::ui::WaitForMessages(50);
    }
    return true;
}
// What the primary screen shows now (every shown top-level window of the process, in the order it
// lies on top of the others, over a black desktop), as a picture and as a picture file.
QImage GrabScreen();
bool SaveScreenScreenshot(const std::string& path);
// A window (a dialog or a control) as it paints now.
QImage GrabWindow(const CWnd& window);
// A window as its top-level window last showed it: the pixels the repaints so far left there, so a
// part that was changed but not repainted still shows what it showed before. Pump first.
QImage GrabShownWindow(const CWnd& window);
// A user's key press (down and up) in a dialog, as a virtual key: it reaches the dialog's
// PreTranslateMessage and then the control with the focus. Keypad keys are VK_NUMPAD0.. and VK_MULTIPLY...
void PressKey(CDialog& dialog, UINT virtualKey);
// A user's left click at a point of a window's client area.
void ClickAt(CWnd& window, int x, int y);

}  // namespace platform::ui::testing
