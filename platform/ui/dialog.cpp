/*
 * Turns a dialog template into a Qt window with its controls and runs it as a modal dialog, a
 * modeless window or a part of another window. Each of the three ways makes the windows first,
 * then calls PreInitDialog, DoDataExchange and OnInitDialog in that order, and only then shows
 * anything. Qt signals come back as calls of the dialog's virtual handlers, with the control's id.
 * OK, Cancel, Escape and the close button all go through OnCommand to OnOK or OnCancel, which end
 * the dialog with EndDialog. Modal dialogs also stand in a shared list while they run, which gives
 * new dialogs their owner. ReleaseWindows takes the windows down again and leaves the dialog
 * object and its result.
 */
#include "platform/ui/dialog.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <algorithm>
#include <vector>

#include "platform/ui/button.h"
#include "platform/ui/combo_box.h"
#include "platform/ui/dialog_hooks.h"
#include "platform/ui/label.h"
#include "platform/ui/painted_widget.h"
#include "platform/ui/progress_ctrl.h"
#include "platform/ui/slider_ctrl.h"
#include "platform/ui/tree_ctrl.h"
#include "platform/ui/qt_text.h"
#include "platform/ui/report_ctrl.h"
#include "platform/ui/static_ctrl.h"
#include "platform/ui/ui_application.h"
#include "platform/ui/ui_thread.h"

namespace {

using platform::ui::ToQt;

// Dialog units in pixels, from the dialog's font as Windows derives them: four horizontal units
// are the average width of the letters, eight vertical units the height of a line.
struct DialogUnits {
    // Pixels that four horizontal units span.
    int baseX;
    // Pixels that eight vertical units span.
    int baseY;
    explicit DialogUnits(const QWidget& widget) {
        QFontMetrics metrics(widget.font());
        const int letters = metrics.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
        // The 52 letters divided by 26 give twice the average width, so adding one and halving
        // rounds to the nearest pixel: 312 gives 12 and then 6, 338 gives 13 and then 7.
        baseX = (letters / 26 + 1) / 2;
        baseY = metrics.height();
    }
    // Multiplied before the division, so that small values are not lost; the rest is cut. With
    // baseX 6 and baseY 13, a template of 200 by 90 units is 300 by 146 pixels.
    int X(int units) const { return units * baseX / 4; }
    int Y(int units) const { return units * baseY / 8; }
};

// The dialogs that are running, innermost last: the owner of new dialogs and of message boxes.
std::vector<CDialog*>& RunningDialogs() {
    // The pointers are not owned: DoModal puts its dialog in before the first handler runs and
    // takes it out before the windows are released.
    static std::vector<CDialog*> dialogs;
    return dialogs;
}

// The Qt window of a dialog: Escape and the window's close button are the Cancel command, as on
// Windows; nothing ends the dialog behind the dialog object's back. Key presses in the dialog go to
// the dialog's PreTranslateMessage before the control with the focus sees them, and the dialog may
// paint its own background.
class DialogWindow : public QDialog {
public:
    DialogWindow(CDialog* owner, QWidget* parent) : QDialog(parent), m_owner(owner) {
        // The filter sits on the application, so it also sees keys for controls made later; in
        // return it sees the events of other windows too, and eventFilter has to pick out its own.
        QApplication::instance()->installEventFilter(this);
    }
    // The base class is not called, so Qt does not close the window here. It closes when the owner
    // calls EndDialog, whose done() does not come back through these two overrides.
    void reject() override { m_owner->OnCommand(IDCANCEL); }
    void accept() override { m_owner->OnCommand(IDOK); }

protected:
    void paintEvent(QPaintEvent* event) override {
        // The standard background goes first, so that what the owner paints lies on top of it.
        QDialog::paintEvent(event);
        platform::ui::detail::PaintThroughOwner(m_owner, this);
    }
    void closeEvent(QCloseEvent* event) override {
        // An accepted close event would let Qt hide the window at once. Ignored, the window stays
        // until the owner's Cancel handling ends the dialog, and an OnCancel that does not end it
        // keeps it open.
        event->ignore();
        m_owner->SendMessage(WM_CLOSE);
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
        const bool down = event->type() == QEvent::KeyPress;
        if ((down || event->type() == QEvent::KeyRelease) && watched->isWidgetType()) {
            // Once per key: when it reaches the widget it was meant for (not again as it travels up).
            auto* widget = static_cast<QWidget*>(watched);
            // With no focus widget in the dialog, the key is meant for the window itself.
            QWidget* target = focusWidget() ? focusWidget() : this;
            // The controls of a child dialog have the outer window as their window(), so their
            // keys go to the outer dialog's PreTranslateMessage, not to the child's.
            if (widget == target && widget->window() == this) {
                auto* key = static_cast<QKeyEvent*>(event);
                MSG msg{m_owner->GetSafeHwnd(), down ? WM_KEYDOWN : WM_KEYUP,
                        platform::ui::detail::VirtualKeyOf(key->key(), (key->modifiers() & Qt::KeypadModifier) != 0),
                        0};
                // Returning true stops the event: the control never sees a key that the dialog has
                // used.
                if (m_owner->PreTranslateMessage(&msg)) return true;
            }
        }
        return QDialog::eventFilter(watched, event);
    }

private:
    CDialog* m_owner;
};

}  // namespace

namespace platform::ui::detail {

DialogHook& GetDialogHook() {
    // Handed out by reference, so a caller can set or clear it; DoModal reads it at each run.
    static DialogHook hook;
    return hook;
}

HWND ActiveDialogHwnd() {
    // Only dialogs in DoModal count; a modeless or child dialog is not in the list.
    return RunningDialogs().empty() ? nullptr : RunningDialogs().back()->GetSafeHwnd();
}

// Tells whether a window belongs to a modal dialog that has been ended while its DoModal has not
// yet returned. In that gap the dialog no longer counts as running but is still in the list. A
// modeless dialog is never in the list, so the answer for it is false.
bool InEndedDialog(CWnd* wnd) {
    // The dialog whose run it is: the first one up its parents that is no part of another (a property
    // sheet's page is part of its sheet).
    for (CWnd* w = wnd; w != nullptr; w = w->GetParent()) {
        auto* dialog = dynamic_cast<CDialog*>(w);
        if (dialog == nullptr || dialog->IsChildDialog()) continue;
        const std::vector<CDialog*>& running = RunningDialogs();
        return !dialog->IsRunning() && std::find(running.begin(), running.end(), dialog) != running.end();
    }
    return false;
}

void EndRunningDialogs() {
    // Goes over a copy, so a change of the list meanwhile cannot upset the loop. EndDialog is
    // called directly, not OnCancel, so a dialog that refuses Cancel is ended too; one that has
    // already ended keeps its first result.
    for (CDialog* dialog : std::vector<CDialog*>(RunningDialogs())) dialog->EndDialog(IDCANCEL);
}

}  // namespace platform::ui::detail

// No window is made here. This m_parent is the owner asked for DoModal; the base class has its own
// m_parent, which MakeWindows sets to the owner really used.
CDialog::CDialog(DialogTemplate dialogTemplate, CWnd* parent)
    : m_template(std::move(dialogTemplate)), m_parent(parent) {}

CDialog::~CDialog() {
    if (m_dialog) ReleaseWindows();
}

// Makes one widget for each control of the template, in the template's order, which decides how
// radio buttons are grouped. Signals are connected to the dialog's handlers, and each control with
// an id of its own gets a wrapper that GetDlgItem finds.
void CDialog::CreateControls() {
    QDialog* dialog = m_dialog.data();
    const DialogUnits units(*dialog);
    // The group that the next radio button joins, null when it has to start a new one.
    QButtonGroup* radioGroup = nullptr;
    for (const DialogControl& c : m_template.controls) {
        QWidget* widget = nullptr;
        // True is the starting value, so each kind that is not a QAbstractButton must clear it;
        // the cast for the clicked signal and the choice of CButton below rest on it.
        bool isButton = true;
        // Another control with the group style ends the radio group before it; one without the
        // style leaves it open.
        if (c.kind != ControlKind::RadioButton && (c.style & kStyleGroup)) radioGroup = nullptr;
        switch (c.kind) {
            case ControlKind::PushButton:
            case ControlKind::DefPushButton: {
                auto* button = new QPushButton(ToQt(c.text), dialog);
                // Qt would otherwise let a focused push button take over the Enter key; here the
                // template alone names the default button.
                button->setAutoDefault(false);
                button->setDefault(c.kind == ControlKind::DefPushButton);
                widget = button;
                break;
            }
            case ControlKind::CheckBox:
                widget = new QCheckBox(ToQt(c.text), dialog);
                break;
            case ControlKind::RadioButton: {
                auto* radio = new QRadioButton(ToQt(c.text), dialog);
                // Radio buttons A with the group style, B without, C with and D without form two
                // groups, A with B and C with D, and a choice in one leaves the other alone.
                if (radioGroup == nullptr || (c.style & kStyleGroup)) radioGroup = new QButtonGroup(dialog);
                radioGroup->addButton(radio);
                widget = radio;
                break;
            }
            case ControlKind::GroupBox:
                widget = new QGroupBox(ToQt(c.text), dialog);
                isButton = false;
                break;
            case ControlKind::Static:
            case ControlKind::Label: {
                auto* label = new QLabel(ToQt(c.text), dialog);
                // Text that looks like markup is shown as it is written, not interpreted.
                label->setTextFormat(Qt::PlainText);
                label->setWordWrap(true);
                label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
                if (c.style & kStyleSunken) {
                    label->setFrameShape(QFrame::Panel);
                    label->setFrameShadow(QFrame::Sunken);
                    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
                    label->setMargin(2);
                }
                widget = label;
                isButton = false;
                break;
            }
            case ControlKind::Picture: {
                auto* picture = new QLabel(dialog);
                picture->setAlignment(Qt::AlignCenter);
                widget = picture;
                isButton = false;
                break;
            }
            case ControlKind::Edit:
                if (c.style & kStyleMultiLine) {
                    auto* edit = new QPlainTextEdit(dialog);
                    edit->setReadOnly((c.style & kStyleReadOnly) != 0);
                    edit->setLineWrapMode((c.style & kStyleWordWrap) ? QPlainTextEdit::WidgetWidth
                                                                     : QPlainTextEdit::NoWrap);
                    widget = edit;
                } else {
                    auto* edit = new QLineEdit(ToQt(c.text), dialog);
                    edit->setReadOnly((c.style & kStyleReadOnly) != 0);
                    if (c.style & kStylePassword) edit->setEchoMode(QLineEdit::Password);
                    const int id = c.id;
                    // Connected after the template's text is in, so that text reports no change.
                    // Later changes made by the program are reported as well as typing, so a
                    // handler that sets a different text in the same field is called again.
                    QObject::connect(edit, &QLineEdit::textChanged, [this, id] { OnEditChange(id); });
                    widget = edit;
                }
                isButton = false;
                break;
            case ControlKind::ReportList: {
                const int id = c.id;
                widget = CReportCtrl::CreateWidget(dialog, [this, id](UINT code) { OnNotify(id, code); });
                isButton = false;
                break;
            }
            case ControlKind::Painted:
                widget = new platform::ui::detail::PaintedWidget(dialog);
                widget->setWindowTitle(ToQt(c.text));
                isButton = false;
                break;
            case ControlKind::DropDownList: {
                auto* combo = new QComboBox(dialog);
                combo->setEditable(false);
                const int id = c.id;
                // This signal comes only when the user picks an entry, even the one already
                // chosen; a selection made by the program does not call OnSelChange.
                QObject::connect(combo, QOverload<int>::of(&QComboBox::activated), [this, id](int) { OnSelChange(id); });
                widget = combo;
                isButton = false;
                break;
            }
            case ControlKind::ProgressBar:
                widget = CProgressCtrl::CreateWidget(dialog, (c.style & kStyleVertical) != 0);
                isButton = false;
                break;
            case ControlKind::Slider: {
                const int id = c.id;
                const bool vertical = (c.style & kStyleVertical) != 0;
                widget = CSliderCtrl::CreateWidget(dialog, vertical, [this, id, vertical](int position) {
                    // Looked up when the slider moves, since the wrapper does not exist yet when
                    // the widget is made.
                    CWnd* control = GetDlgItem(id);
                    if (vertical) {
                        OnVScroll(TB_THUMBPOSITION, static_cast<UINT>(position), control);
                    } else {
                        OnHScroll(TB_THUMBPOSITION, static_cast<UINT>(position), control);
                    }
                });
                isButton = false;
                break;
            }
            case ControlKind::TreeView: {
                const int id = c.id;
                widget = CTreeCtrl::CreateWidget(dialog, (c.style & kStyleCheckBoxes) != 0,
                                                 [this, id](UINT code) { OnNotify(id, code); });
                isButton = false;
                break;
            }
        }
        widget->setGeometry(units.X(c.x), units.Y(c.y), units.X(c.cx), units.Y(c.cy));
        // A drop-down list's height in a template is that of its dropped list; the box itself is
        // one line high.
        if (c.kind == ControlKind::DropDownList)
            widget->resize(widget->width(), static_cast<QComboBox*>(widget)->sizeHint().height());
        widget->setEnabled((c.style & kStyleDisabled) == 0);
        widget->setHidden((c.style & kStyleHidden) != 0);
        // A widget made later lies above its siblings; without this a group box would cover
        // controls made before it and take their clicks.
        if (c.kind == ControlKind::GroupBox) widget->lower();
        if (isButton) {
            const int id = c.id;
            QObject::connect(static_cast<QAbstractButton*>(widget), &QAbstractButton::clicked,
                             [this, id] { OnCommand(id); });
        }
        // Controls with this shared id get no wrapper, so GetDlgItem does not find them. Their
        // signals are already connected by now.
        if (c.id == IDC_STATIC) continue;
        if (isButton) {
            m_controls[c.id] = std::make_unique<CButton>(widget, c.id);
        } else if (c.kind == ControlKind::Label) {
            const int id = c.id;
            m_controls[c.id] = std::make_unique<CLabel>(widget, c.id, [this, id] { OnCommand(id); });
        } else if (c.kind == ControlKind::Picture) {
            m_controls[c.id] = std::make_unique<CStatic>(widget, c.id);
        } else if (c.kind == ControlKind::ReportList) {
            m_controls[c.id] = std::make_unique<CReportCtrl>(widget, c.id);
        } else if (c.kind == ControlKind::DropDownList) {
            m_controls[c.id] = std::make_unique<CComboBox>(widget, c.id);
        } else if (c.kind == ControlKind::ProgressBar) {
            m_controls[c.id] = std::make_unique<CProgressCtrl>(widget, c.id);
        } else if (c.kind == ControlKind::Slider) {
            m_controls[c.id] = std::make_unique<CSliderCtrl>(widget, c.id);
        } else if (c.kind == ControlKind::TreeView) {
            m_controls[c.id] = std::make_unique<CTreeCtrl>(widget, c.id);
        } else {
            // Edits, plain texts, group boxes and painted areas need no more than the common
            // window functions.
            m_controls[c.id] = std::make_unique<CWnd>(widget, c.id);
        }
    }
}

// Makes the window and its controls but shows nothing. Flags and font come before the size and the
// controls, which are measured with that font. Without a container the window is one of its own,
// owned by the parent's window if there is a parent.
void CDialog::MakeWindows(CWnd* parent, QWidget* container) {
    m_dialog = new DialogWindow(this, container ? container : parent ? parent->GetWidget() : nullptr);
    m_widget = m_dialog.data();
    CWnd::m_parent = parent;
    m_dialog->setWindowTitle(ToQt(m_template.title));
    const DWORD style = m_template.style;
    if (style & (kDlgNoSystemMenu | kDlgToolWindow | kDlgTopMost | kDlgNoCaption)) {
        Qt::WindowFlags flags = (style & kDlgToolWindow) ? Qt::Tool : Qt::Dialog;
        if (style & kDlgNoCaption) {
            // No caption wins over no system menu, as a window without a frame has no title bar to
            // change.
            flags |= Qt::FramelessWindowHint;
        } else if (style & kDlgNoSystemMenu) {
            // The customize hint drops Qt's default title bar buttons, so only the title remains.
            flags |= Qt::CustomizeWindowHint | Qt::WindowTitleHint;
        }
        if (style & kDlgTopMost) flags |= Qt::WindowStaysOnTopHint;
        m_dialog->setWindowFlags(flags);
    }
    // A child dialog is a part of its parent's window, with no frame of its own, at the top left of
    // its container (a dialog shown first would otherwise be centred over it).
    if (container) {
        // Replaces whatever flags the style chose above, so the frame and topmost styles have no
        // effect on a child dialog.
        m_dialog->setWindowFlags(Qt::Widget);
        m_dialog->move(0, 0);
    }
    m_dialog->setProperty("kaviraSetForeground", (style & kDlgSetForeground) != 0);
    // The font the templates were laid out with, the system's dialog font of 8 points (the desktop
    // substitutes its own family): dialog units and the controls' text both come from it, not from
    // the desktop's default font, which is larger and would stretch every dialog.
    QFont dialogFont(QStringLiteral("MS Shell Dlg"));
    dialogFont.setPointSize(8);
    m_dialog->setFont(dialogFont);
    // Must follow setFont, or the units would be those of the default font. CreateControls
    // measures the same window again and so gets the same scale.
    const DialogUnits units(*m_dialog);
    m_dialog->setFixedSize(units.X(m_template.cx), units.Y(m_template.cy));
    CreateControls();
    // Gives the controls their way up to the dialog, which a walk over GetParent, as in
    // InEndedDialog, follows.
    for (auto& [id, control] : m_controls) control->SetParentWnd(this);
    // The menu is connected only if it has items by now, so the first must be added before the
    // windows are made. The items themselves are read anew each time the menu opens.
    if (!m_systemMenu.GetItems().empty()) {
        m_dialog->setContextMenuPolicy(Qt::CustomContextMenu);
        QObject::connect(m_dialog.data(), &QWidget::customContextMenuRequested, [this](const QPoint& at) {
            QMenu menu(m_dialog.data());
            for (const CMenu::Item& item : m_systemMenu.GetItems()) {
                if (item.flags & MF_SEPARATOR) {
                    menu.addSeparator();
                } else {
                    const UINT id = item.id;
                    QObject::connect(menu.addAction(ToQt(item.text)), &QAction::triggered,
                                     [this, id] { OnSysCommand(id); });
                }
            }
            menu.exec(m_dialog->mapToGlobal(at));
        });
    }
}

// Takes down everything MakeWindows made, for a modal dialog at its end, for others on
// DestroyWindow, or from the destructor. The template, the system menu and the result stay, so
// DoModal can still return its result and the dialog can be shown again.
void CDialog::ReleaseWindows() {
    // Child dialogs (pages of a sheet, a sheet in a window) go first: their windows lie in ours.
    while (!m_childDialogs.empty()) m_childDialogs.back()->ReleaseWindows();
    // Leaving the parent's list is also what ends the parent's loop above, which takes its last
    // child until none is left.
    if (m_childOf) {
        auto& siblings = m_childOf->m_childDialogs;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
        m_childOf = nullptr;
    }
    // Timers go first, so that none can fire for a dialog whose controls are gone.
    platform::ui::detail::RemoveTimers(this);
    m_attached.clear();
    // The wrappers point to widgets that the window owns, so they go before it.
    m_controls.clear();
    m_widget = nullptr;
    // Deleting the window deletes the widgets in it and takes its key filter off the application.
    delete m_dialog.data();
    m_dialog = nullptr;
}

// Puts the dialog into a window that exists already; it fails if this one has windows or the
// parent has none. Without a container it lies directly in the parent's widget. It is shown
// whatever its visible style says.
BOOL CDialog::CreateAsChild(CDialog* parent, QWidget* container) {
    if (m_dialog || parent == nullptr || parent->GetWidget() == nullptr) return FALSE;
    MakeWindows(parent, container ? container : parent->GetWidget());
    m_childOf = parent;
    parent->m_childDialogs.push_back(this);
    // As a modeless dialog it is only hidden by EndDialog; the parent's own run goes on.
    m_modeless = true;
    m_result = IDCANCEL;
    m_ended = false;
    PreInitDialog();
    DoDataExchange();
    OnInitDialog();
    // Checked again, because OnInitDialog may have destroyed the window.
    if (m_dialog) m_dialog->show();
    return m_dialog ? TRUE : FALSE;
}

// Converts in place, and leaves the rectangle as it is while there is no window to measure. Edges
// are converted, not sizes: with baseX 6, left 1 and right 2 become 1 and 3, two pixels wide,
// though one unit alone gives one pixel.
void CDialog::MapDialogRect(CRect* rect) const {
    if (!m_dialog || rect == nullptr) return;
    const DialogUnits units(*m_dialog);
    *rect = CRect{units.X(rect->left), units.Y(rect->top), units.X(rect->right), units.Y(rect->bottom)};
}

// Runs the dialog and returns only when it has ended, with the value given to EndDialog or -1 if
// it could not be run. The windows are gone by then, so input must be read from the controls
// before, for example in OnOK.
int CDialog::DoModal() {
    // Another thread's dialog runs on the UI thread while the caller waits.
    if (!platform::ui::IsUiThread()) {
        int result = -1;
        // The inner call finds itself on the UI thread and goes on below; -1 also tells that the
        // call could not be passed there.
        return platform::ui::CallOnUiThread([&] { result = DoModal(); }) ? result : -1;
    }
    // No desktop: the dialog cannot be made, as DoModal reports it on Windows.
    if (!platform::ui::EnsureUiApplication()) return -1;
    CWnd* parent = m_parent;
    // An owner given to the constructor wins; otherwise the innermost running dialog is taken, so
    // the new one lies over it.
    if (parent == nullptr && !RunningDialogs().empty()) parent = RunningDialogs().back();
    MakeWindows(parent);
    m_modeless = false;
    m_result = IDCANCEL;
    m_ended = false;
    // All of this state is set before the handlers run, as OnInitDialog may already call EndDialog
    // or open a dialog of its own.
    m_running = true;
    RunningDialogs().push_back(this);
    PreInitDialog();
    DoDataExchange();
    OnInitDialog();
    // A dialog ended in OnInitDialog must not enter the loop: m_ended makes EndDialog ignore
    // further calls, so nothing could end it any more.
    if (!m_ended) {
        if (auto& hook = platform::ui::detail::GetDialogHook()) {
            // A timer of zero fires only once exec runs its loop, so the hook meets a dialog that
            // is up. Tied to the window, it is dropped if the window goes first.
            QTimer::singleShot(0, m_dialog.data(), [this, hook] { hook(*this); });
        }
        // Waits here until EndDialog calls done(); the result is taken from m_result, not from
        // exec.
        m_dialog->exec();
    }
    // Takes off this very dialog, since a dialog opened from its loop has to return from its own
    // DoModal first.
    RunningDialogs().pop_back();
    m_running = false;
    ReleaseWindows();
    return m_result;
}

// Makes a modeless dialog and returns at once. The object must outlive its window, and a second
// call fails until DestroyWindow has released the first window.
BOOL CDialog::Create(CWnd* parent) {
    if (!platform::ui::IsUiThread()) {
        BOOL created = FALSE;
        return platform::ui::CallOnUiThread([&] { created = Create(parent); }) ? created : FALSE;
    }
    if (m_dialog || !platform::ui::EnsureUiApplication()) return FALSE;
    MakeWindows(parent);
    m_modeless = true;
    m_result = IDCANCEL;
    m_ended = false;
    PreInitDialog();
    DoDataExchange();
    OnInitDialog();
    // Without the visible style the window stays hidden until the caller shows it.
    if ((m_template.style & kDlgVisible) && m_dialog && !m_ended) ShowWindow(SW_SHOW);
    return m_dialog ? TRUE : FALSE;
}

BOOL CDialog::DestroyWindow() {
    // A modal dialog is refused: its windows belong to the DoModal that is still running and
    // releases them itself.
    if (!m_dialog || !m_modeless) return FALSE;
    m_dialog->hide();
    ReleaseWindows();
    return TRUE;
}

void CDialog::EndDialog(int result) {
    // A modeless dialog is only hidden: its controls keep their contents until DestroyWindow, and
    // a later call may replace the result.
    if (m_modeless) {
        m_result = result;
        if (m_dialog) m_dialog->hide();
        return;
    }
    // The first result counts: an EndDialog(IDCANCEL) after EndDialog(IDOK) changes nothing.
    if (m_ended) return;
    m_result = result;
    m_ended = true;
    if (m_running && m_dialog) m_dialog->done(result);
}

CWnd* CDialog::GetDlgItem(int id) const {
    // A window attached under an id hides the wrapper the dialog made for it. An unknown id gives
    // null, which callers must expect.
    if (auto attached = m_attached.find(id); attached != m_attached.end()) return attached->second;
    auto it = m_controls.find(id);
    return it == m_controls.end() ? nullptr : it->second.get();
}

// Does nothing if the id is unknown or its control is not a button.
void CDialog::CheckDlgButton(int id, UINT check) {
    if (auto* button = dynamic_cast<CButton*>(GetDlgItem(id))) button->SetCheck(check);
}

UINT CDialog::IsDlgButtonChecked(int id) const {
    auto* button = dynamic_cast<CButton*>(GetDlgItem(id));
    // A missing button reads the same as an unchecked one.
    return button ? button->GetCheck() : BST_UNCHECKED;
}

void CDialog::CheckRadioButton(int firstId, int lastId, int checkId) {
    // Both ends are included and the ids must follow one another: 10, 12 and 11 clear 10, check 11
    // and clear 12.
    for (int id = firstId; id <= lastId; ++id)
        CheckDlgButton(id, id == checkId ? BST_CHECKED : BST_UNCHECKED);
}

int CDialog::GetCheckedRadioButton(int firstId, int lastId) const {
    for (int id = firstId; id <= lastId; ++id)
        if (IsDlgButtonChecked(id) == BST_CHECKED) return id;
    // The lowest checked id is returned, and 0 means none, so 0 cannot be the id of a button in
    // the range.
    return 0;
}

void CDialog::SetDlgItemText(int id, const std::string& text) {
    if (CWnd* item = GetDlgItem(id)) item->SetWindowText(text);
}

std::string CDialog::GetDlgItemText(int id) const {
    CWnd* item = GetDlgItem(id);
    // Empty for a missing control as well as for one with no text.
    return item ? item->GetWindowText() : std::string();
}

// The menu belongs to the dialog object, not to its window, so it can be filled before the windows
// exist.
CMenu* CDialog::GetSystemMenu(BOOL /*revert*/) { return &m_systemMenu; }

// TRUE means the command was handled. A derived class takes its own ids and passes the rest here,
// or OK and Cancel stop working.
BOOL CDialog::OnCommand(int id) {
    if (id == IDOK) {
        OnOK();
        return TRUE;
    }
    if (id == IDCANCEL) {
        OnCancel();
        return TRUE;
    }
    return FALSE;
}

void CDialog::OnSysCommand(UINT /*id*/) {}

void CDialog::OnEditChange(int /*id*/) {}

void CDialog::OnSelChange(int /*id*/) {}

// The handlers from OnSysCommand to DoDataExchange do nothing by default; a derived class
// overrides those it needs.
BOOL CDialog::OnNotify(int /*id*/, UINT /*code*/) { return FALSE; }

void CDialog::OnHScroll(UINT /*code*/, UINT /*position*/, CWnd* /*control*/) {}

void CDialog::OnVScroll(UINT /*code*/, UINT /*position*/, CWnd* /*control*/) {}

void CDialog::PreInitDialog() {}

void CDialog::DoDataExchange() {}

// The callers here do not look at the return value; to stop a modal dialog from opening, call
// EndDialog instead.
BOOL CDialog::OnInitDialog() { return TRUE; }

LRESULT CDialog::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    // Closing a dialog's window is its Cancel command, as on Windows.
    if (message == WM_CLOSE) {
        OnCommand(IDCANCEL);
        return 0;
    }
    return CWnd::WindowProc(message, wParam, lParam);
}

// Nothing is read from the controls here. A derived class that checks input does so first and
// calls this only if the dialog may close.
void CDialog::OnOK() { EndDialog(IDOK); }

void CDialog::OnCancel() { EndDialog(IDCANCEL); }
