#include "platform/ui/message_box.h"

#include <QPushButton>
#include <QMessageBox>
#include <mutex>

#include "platform/ui/dialog_hooks.h"
#include "platform/ui/qt_text.h"
#include "platform/ui/ui_application.h"
#include "platform/ui/ui_thread.h"
#include "platform/ui/ui_hooks.h"

namespace platform::ui {
namespace {

std::string& AppName() {
    static std::string name;
    return name;
}

QMessageBox::Icon IconOf(UINT type) {
    switch (type & MB_ICONMASK) {
        case MB_ICONERROR:
            return QMessageBox::Critical;
        case MB_ICONQUESTION:
            return QMessageBox::Question;
        case MB_ICONWARNING:
            return QMessageBox::Warning;
        case MB_ICONINFORMATION:
            return QMessageBox::Information;
        default:
            return QMessageBox::NoIcon;
    }
}

struct ButtonId {
    QMessageBox::StandardButton button;
    int id;
};

std::vector<ButtonId> ButtonsOf(UINT type) {
    switch (type & MB_TYPEMASK) {
        case MB_OKCANCEL:
            return {{QMessageBox::Ok, IDOK}, {QMessageBox::Cancel, IDCANCEL}};
        case MB_ABORTRETRYIGNORE:
            return {{QMessageBox::Abort, IDABORT},
                    {QMessageBox::Retry, IDRETRY},
                    {QMessageBox::Ignore, IDIGNORE}};
        case MB_YESNOCANCEL:
            return {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}, {QMessageBox::Cancel, IDCANCEL}};
        case MB_YESNO:
            return {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}};
        case MB_RETRYCANCEL:
            return {{QMessageBox::Retry, IDRETRY}, {QMessageBox::Cancel, IDCANCEL}};
        default:
            return {{QMessageBox::Ok, IDOK}};
    }
}

}  // namespace

namespace {
std::mutex g_buttonTextsLock;
StandardButtonTexts& ButtonTexts() {
    static StandardButtonTexts* texts = new StandardButtonTexts();
    return *texts;
}

std::string ButtonText(int id) {
    const StandardButtonTexts texts = GetStandardButtonTexts();
    switch (id) {
        case IDCANCEL: return texts.cancel;
        case IDYES: return texts.yes;
        case IDNO: return texts.no;
        case IDABORT: return texts.abort;
        case IDRETRY: return texts.retry;
        case IDIGNORE: return texts.ignore;
        default: return texts.ok;
    }
}
}  // namespace

void SetStandardButtonTexts(const StandardButtonTexts& texts) {
    std::lock_guard lock(g_buttonTextsLock);
    ButtonTexts() = texts;
}

StandardButtonTexts GetStandardButtonTexts() {
    std::lock_guard lock(g_buttonTextsLock);
    return ButtonTexts();
}

void SetAppName(const std::string& name) { AppName() = name; }
const std::string& GetAppName() { return AppName(); }

namespace detail {
MessageBoxHook& GetMessageBoxHook() {
    static MessageBoxHook hook;
    return hook;
}
QWidget* WidgetOfHwnd(HWND owner);
}  // namespace detail

}  // namespace platform::ui

int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
    using namespace platform::ui;
    const std::string body = text ? text : "";
    const std::string title = caption ? caption : "Error";
    if (auto& hook = detail::GetMessageBoxHook()) return hook(owner, body, title, type);
    // Another thread's box is shown by the UI thread while the caller waits.
    if (!IsUiThread()) {
        int result = 0;
        return CallOnUiThread([&] { result = MessageBoxA(owner, text, caption, type); }) ? result : 0;
    }

    // No desktop: the box cannot be shown, as MessageBox reports it on Windows.
    if (!EnsureUiApplication()) return 0;
    QMessageBox box(IconOf(type), ToQt(title), ToQt(body), QMessageBox::NoButton,
                    detail::WidgetOfHwnd(owner));
    // A system-modal box blocks every window of this process (other processes' windows are the window
    // manager's) and, like a top-most one, keeps above other windows until answered.
    // (The modality first: the box sets its window flags anew when its modality changes.)
    if (type & MB_SYSTEMMODAL) box.setWindowModality(Qt::ApplicationModal);
    if (type & (MB_SYSTEMMODAL | MB_TOPMOST)) box.setWindowFlag(Qt::WindowStaysOnTopHint);
    auto buttons = ButtonsOf(type);
    for (const auto& b : buttons) {
        if (QPushButton* button = box.addButton(b.button)) button->setText(ToQt(ButtonText(b.id)));
    }
    const int chosen = box.exec();
    for (const auto& b : buttons)
        if (chosen == b.button) return b.id;
    // Closed without a button: the cancel answer where there is one, else the only button.
    for (const auto& b : buttons)
        if (b.id == IDCANCEL || b.id == IDNO) return b.id;
    return buttons.front().id;
}

int AfxMessageBox(const std::string& text, UINT type) {
    // The running dialog, if any, owns the box.
    return MessageBoxA(platform::ui::detail::ActiveDialogHwnd(), text.c_str(),
                       platform::ui::GetAppName().c_str(), type);
}
