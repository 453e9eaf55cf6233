#include "platform/ui/dialog.h"

#include <QButtonGroup>
#include <QCheckBox>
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
#include <vector>

#include "platform/ui/button.h"
#include "platform/ui/dialog_hooks.h"
#include "platform/ui/label.h"
#include "platform/ui/qt_text.h"
#include "platform/ui/report_ctrl.h"
#include "platform/ui/static_ctrl.h"
#include "platform/ui/ui_application.h"

namespace {

using platform::ui::ToQt;

// Dialog units in pixels, from the dialog's font as Windows derives them: four horizontal units
// are the average width of the letters, eight vertical units the height of a line.
struct DialogUnits {
    int baseX;
    int baseY;
    explicit DialogUnits(const QWidget& widget) {
        QFontMetrics metrics(widget.font());
        const int letters = metrics.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
        baseX = (letters / 26 + 1) / 2;
        baseY = metrics.height();
    }
    int X(int units) const { return units * baseX / 4; }
    int Y(int units) const { return units * baseY / 8; }
};

// The dialogs that are running, innermost last: the owner of new dialogs and of message boxes.
std::vector<CDialog*>& RunningDialogs() {
    static std::vector<CDialog*> dialogs;
    return dialogs;
}

// The Qt window of a dialog: Escape and the window's close button are the Cancel command, as on
// Windows; nothing ends the dialog behind the dialog object's back.
class DialogWindow : public QDialog {
public:
    DialogWindow(CDialog* owner, QWidget* parent) : QDialog(parent), m_owner(owner) {}
    void reject() override { m_owner->OnCommand(IDCANCEL); }
    void accept() override { m_owner->OnCommand(IDOK); }

private:
    CDialog* m_owner;
};

}  // namespace

namespace platform::ui::detail {

DialogHook& GetDialogHook() {
    static DialogHook hook;
    return hook;
}

HWND ActiveDialogHwnd() {
    return RunningDialogs().empty() ? nullptr : RunningDialogs().back()->GetSafeHwnd();
}

}  // namespace platform::ui::detail

CDialog::CDialog(DialogTemplate dialogTemplate, CWnd* parent)
    : m_template(std::move(dialogTemplate)), m_parent(parent) {}

CDialog::~CDialog() = default;

void CDialog::CreateControls() {
    QDialog* dialog = m_dialog.get();
    const DialogUnits units(*dialog);
    QButtonGroup* radioGroup = nullptr;
    for (const DialogControl& c : m_template.controls) {
        QWidget* widget = nullptr;
        bool isButton = true;
        if (c.kind != ControlKind::RadioButton && (c.style & kStyleGroup)) radioGroup = nullptr;
        switch (c.kind) {
            case ControlKind::PushButton:
            case ControlKind::DefPushButton: {
                auto* button = new QPushButton(ToQt(c.text), dialog);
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
                label->setTextFormat(Qt::PlainText);
                label->setWordWrap(true);
                label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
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
                    edit->setLineWrapMode(QPlainTextEdit::NoWrap);
                    widget = edit;
                } else {
                    auto* edit = new QLineEdit(ToQt(c.text), dialog);
                    edit->setReadOnly((c.style & kStyleReadOnly) != 0);
                    widget = edit;
                }
                isButton = false;
                break;
            case ControlKind::ReportList:
                widget = CReportCtrl::CreateWidget(dialog);
                isButton = false;
                break;
        }
        widget->setGeometry(units.X(c.x), units.Y(c.y), units.X(c.cx), units.Y(c.cy));
        widget->setEnabled((c.style & kStyleDisabled) == 0);
        widget->setHidden((c.style & kStyleHidden) != 0);
        if (c.kind == ControlKind::GroupBox) widget->lower();
        if (isButton) {
            const int id = c.id;
            QObject::connect(static_cast<QAbstractButton*>(widget), &QAbstractButton::clicked,
                             [this, id] { OnCommand(id); });
        }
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
        } else {
            m_controls[c.id] = std::make_unique<CWnd>(widget, c.id);
        }
    }
}

int CDialog::DoModal() {
    // No desktop: the dialog cannot be made, as DoModal reports it on Windows.
    if (!platform::ui::EnsureUiApplication()) return -1;
    CWnd* parent = m_parent;
    if (parent == nullptr && !RunningDialogs().empty()) parent = RunningDialogs().back();
    m_dialog = std::make_unique<DialogWindow>(this, parent ? parent->GetWidget() : nullptr);
    m_widget = m_dialog.get();
    m_dialog->setWindowTitle(ToQt(m_template.title));
    const DialogUnits units(*m_dialog);
    m_dialog->setFixedSize(units.X(m_template.cx), units.Y(m_template.cy));
    CreateControls();
    if (!m_systemMenu.GetItems().empty()) {
        m_dialog->setContextMenuPolicy(Qt::CustomContextMenu);
        QObject::connect(m_dialog.get(), &QWidget::customContextMenuRequested, [this](const QPoint& at) {
            QMenu menu(m_dialog.get());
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

    m_result = IDCANCEL;
    m_ended = false;
    m_running = true;
    RunningDialogs().push_back(this);
    OnInitDialog();
    if (!m_ended) {
        if (auto& hook = platform::ui::detail::GetDialogHook()) {
            QTimer::singleShot(0, m_dialog.get(), [this, hook] { hook(*this); });
        }
        m_dialog->exec();
    }
    RunningDialogs().pop_back();
    m_running = false;
    m_controls.clear();
    m_widget = nullptr;
    m_dialog.reset();
    return m_result;
}

void CDialog::EndDialog(int result) {
    if (m_ended) return;
    m_result = result;
    m_ended = true;
    if (m_running && m_dialog) m_dialog->done(result);
}

CWnd* CDialog::GetDlgItem(int id) const {
    auto it = m_controls.find(id);
    return it == m_controls.end() ? nullptr : it->second.get();
}

void CDialog::CheckDlgButton(int id, UINT check) {
    if (auto* button = dynamic_cast<CButton*>(GetDlgItem(id))) button->SetCheck(check);
}

UINT CDialog::IsDlgButtonChecked(int id) const {
    auto* button = dynamic_cast<CButton*>(GetDlgItem(id));
    return button ? button->GetCheck() : BST_UNCHECKED;
}

void CDialog::CheckRadioButton(int firstId, int lastId, int checkId) {
    for (int id = firstId; id <= lastId; ++id)
        CheckDlgButton(id, id == checkId ? BST_CHECKED : BST_UNCHECKED);
}

int CDialog::GetCheckedRadioButton(int firstId, int lastId) const {
    for (int id = firstId; id <= lastId; ++id)
        if (IsDlgButtonChecked(id) == BST_CHECKED) return id;
    return 0;
}

void CDialog::SetDlgItemText(int id, const std::string& text) {
    if (CWnd* item = GetDlgItem(id)) item->SetWindowText(text);
}

std::string CDialog::GetDlgItemText(int id) const {
    CWnd* item = GetDlgItem(id);
    return item ? item->GetWindowText() : std::string();
}

CMenu* CDialog::GetSystemMenu(BOOL /*revert*/) { return &m_systemMenu; }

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

BOOL CDialog::OnInitDialog() { return TRUE; }

void CDialog::OnOK() { EndDialog(IDOK); }

void CDialog::OnCancel() { EndDialog(IDCANCEL); }
