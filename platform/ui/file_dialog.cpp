/*
 * Lets the user choose a file or a folder in Qt's own dialogs and hands the choice back as a
 * Windows path. Each DoModal looks first at process-wide hooks, which can supply an answer or, for
 * folders, a script that drives the window. Start folders are mapped to host paths on the way in,
 * and a choice with no Windows form ends as IDCANCEL. For folders, CFolderDialog::CheckSelection
 * gives one verdict per selection, and the browser's OK button, its accept() and its final result
 * all follow it.
 */
#include "platform/ui/file_dialog.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QStringList>
#include <optional>

#include "platform/base/root.h"
#include "platform/base/text_case.h"
#include "platform/ui/menu_hooks.h"
#include "platform/ui/qt_text.h"
#include "platform/ui/ui_application.h"
#include "platform/ui/wnd.h"

namespace platform::ui::detail {

// Returned by reference so that a caller can install or clear the hook in place. While it is
// empty, DoModal shows a real dialog.
FileDialogHook& GetFileDialogHook() {
    static FileDialogHook hook;
    return hook;
}

FolderBrowserHook& GetFolderBrowserHook() {
    static FolderBrowserHook hook;
    return hook;
}

}  // namespace platform::ui::detail

namespace {

using platform::ui::FromQt;
using platform::ui::ToQt;

// "Text (*.txt)|*.txt|All (*.*)|*.*||" as Qt's "Text (*.txt);;All (*.*)" (the patterns, not the
// labels, decide; several patterns of one entry are separated by ";").
QString QtFilterOf(const std::string& filter) {
    // The split gives label, patterns, label, patterns and so on. "Text|*.txt||" gives "Text",
    // "*.txt" and two empty parts, so the loop ends at the empty label; a last label without
    // patterns is skipped by the i + 1 test.
    QStringList parts = ToQt(filter).split('|');
    QStringList entries;
    for (int i = 0; i + 1 < parts.size(); i += 2) {
        if (parts[i].isEmpty()) break;
        QString patterns = parts[i + 1];
        patterns.replace(';', ' ');
        // Qt takes the patterns from the parentheses that end an entry, so a label may contain its
        // own. "C files" with "*.c;*.h" becomes "C files [*.c *.h] (*.c *.h)".
        entries << parts[i] + " [" + patterns + "] (" + patterns + ")";
    }
    return entries.join(";;");
}

QString HostFolderOf(const std::string& windowsFolder) {
    // A folder that cannot be mapped falls back to the root folder, so the dialog still has a
    // place to open in.
    const std::string folder = windowsFolder.empty() ? platform::GetCurrentWindowsFolder() : windowsFolder;
    const auto mapped = platform::MapWindowsPath(folder);
    return mapped ? QString::fromStdString(mapped->string()) : QString::fromStdString(platform::RootFolder().string());
}

// The Windows path of a chosen host path; none outside the root.
std::optional<std::string> WindowsPathOf(const QString& chosen) {
    if (chosen.isEmpty()) return std::nullopt;
    return platform::ToWindowsPath(chosen.toStdString());
}

}  // namespace

// The suggested name goes straight into m_path, so GetPathName gives it until a choice replaces
// it.
CFileDialog::CFileDialog(BOOL openFileDialog, const std::string& defaultExtension, const std::string& fileName,
                         DWORD flags, const std::string& filter, CWnd* parent)
    : m_open(openFileDialog),
      m_defaultExtension(defaultExtension),
      m_flags(flags),
      m_filter(filter),
      m_parent(parent),
      m_path(fileName) {}

int CFileDialog::DoModal() {
    std::optional<std::string> chosen;
    if (auto& hook = platform::ui::detail::GetFileDialogHook()) {
        // The hook's answer is used as it comes, without a check of the file or the flags; false
        // says that a file is wanted, where the folder dialog passes true.
        chosen = hook(m_title, false);
    } else {
        if (!platform::ui::EnsureUiApplication()) return -1;
        QFileDialog dialog(m_parent ? m_parent->GetWidget() : nullptr, ToQt(m_title), HostFolderOf(m_initialDir),
                           QtFilterOf(m_filter));
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        dialog.setAcceptMode(m_open ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
        // Only opening with OFN_FILEMUSTEXIST insists on an existing file; saving, or opening
        // without the flag, accepts a name that does not exist yet.
        dialog.setFileMode(m_open && (m_flags & OFN_FILEMUSTEXIST) ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
        if (!m_defaultExtension.empty()) dialog.setDefaultSuffix(ToQt(m_defaultExtension));
        if (!m_path.empty()) dialog.selectFile(ToQt(m_path));
        if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
            chosen = WindowsPathOf(dialog.selectedFiles().first());
    }
    // m_path is written only after a choice, so a cancelled dialog keeps the earlier path.
    if (!chosen) return IDCANCEL;
    m_path = *chosen;
    return IDOK;
}

std::string CFileDialog::GetFileName() const {
    const std::size_t slash = m_path.find_last_of("\\/");
    return slash == std::string::npos ? m_path : m_path.substr(slash + 1);
}

std::string CFileDialog::GetFileExt() const {
    // The dot is sought in the name alone, so "C:\v1.2\readme" has no extension. Of "a.tar.gz"
    // only "gz" is given, without the dot.
    const std::string name = GetFileName();
    const std::size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

BOOL CFolderDialog::OnSelection(const std::string& /*folder*/, std::string& /*status*/) { return TRUE; }

namespace {

// A Windows folder without its trailing separators, for comparisons.
std::string Trimmed(std::string folder) {
    while (folder.size() > 1 && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
    return folder;
}

// The browser: Qt's own folder dialog, whose OK follows the owner's check of each selection (Qt
// enables it for any existing folder: a change of that kind is taken back), with a status line.
class FolderBrowserWindow : public QFileDialog, public platform::ui::detail::FolderBrowserSession {
public:
    // The order matters: Qt's own widgets must be in use before the layout and the button can be
    // found, and the label and button must be set before Select, which runs the first Check. With
    // neither an initial nor a root folder nothing is checked yet, and allowed_ stays false.
    FolderBrowserWindow(QWidget* parent, CFolderDialog& owner) : QFileDialog(parent), owner_(owner) {
        setOption(QFileDialog::DontUseNativeDialog);
        setOption(QFileDialog::ShowDirsOnly);
        setFileMode(QFileDialog::Directory);
        setWindowTitle(ToQt(owner.m_caption.empty() ? owner.m_title : owner.m_caption));
        status_ = new QLabel(this);
        status_->setVisible(owner.m_statusText);
        if (auto* grid = qobject_cast<QGridLayout*>(layout())) grid->addWidget(status_, grid->rowCount(), 0, 1, -1);
        if (auto* box = findChild<QDialogButtonBox*>()) ok_ = box->button(QDialogButtonBox::Open);
        if (ok_ != nullptr) ok_->installEventFilter(this);
        connect(this, &QFileDialog::currentChanged, this, [this](const QString& path) { Check(path); });
        connect(this, &QFileDialog::directoryEntered, this, [this](const QString& path) { Check(path); });
        const std::string start = owner.m_initialFolder.empty() ? owner.m_rootFolder : owner.m_initialFolder;
        if (!start.empty()) Select(start);
    }

    std::optional<std::string> Chosen() const { return result() == QDialog::Accepted ? chosen_ : std::nullopt; }

    // Opens the parent and selects the folder in it, then calls Check directly so that the verdict
    // does not depend on a signal from Qt. True means that the folder exists, not that it may be
    // chosen; OkEnabled tells that.
    bool Select(const std::string& windowsFolder) override {
        const auto host = platform::MapWindowsPath(windowsFolder);
        if (!host || !QFileInfo(QString::fromStdString(host->string())).isDir()) return false;
        const QString path = QString::fromStdString(host->string());
        setDirectory(QFileInfo(path).absolutePath());
        selectFile(path);
        Check(path);
        return true;
    }
    bool OkEnabled() const override { return ok_ != nullptr && ok_->isEnabled(); }
    std::string StatusText() const override { return status_->isVisible() ? FromQt(status_->text()) : std::string(); }
    std::string Caption() const override { return FromQt(windowTitle()); }
    bool ClickOk() override {
        if (!OkEnabled()) return false;
        ok_->click();
        return true;
    }
    void Cancel() override { reject(); }
    bool SaveScreenshot(const std::string& path) const override {
        return const_cast<FolderBrowserWindow*>(this)->grab().save(QString::fromLocal8Bit(path.c_str()));
    }

protected:
    void accept() override {
        // Enter in the edit box: only a folder the check allowed.
        if (allowed_) QFileDialog::accept();
    }
    bool eventFilter(QObject* object, QEvent* event) override {
        // The event comes after the button has changed. Disabling it here raises a second event,
        // but isEnabled() is false by then, so this does not repeat.
        if (object == ok_ && event->type() == QEvent::EnabledChange && ok_->isEnabled() && !allowed_)
            ok_->setEnabled(false);
        return QFileDialog::eventFilter(object, event);
    }

private:
    void Check(const QString& hostPath) {
        const auto windows = WindowsPathOf(hostPath);
        std::string text;
        // The order guards the later steps: the path is dereferenced only when it has a Windows
        // form, and the owner is asked only about real folders. allowed_ must be set before the
        // button is enabled below, or the event filter would disable it again.
        allowed_ = windows && QFileInfo(hostPath).isDir() && owner_.CheckSelection(*windows, text);
        chosen_ = allowed_ ? windows : std::nullopt;
        status_->setText(ToQt(text));
        if (ok_ != nullptr) ok_->setEnabled(allowed_);
    }

    CFolderDialog& owner_;
    QLabel* status_ = nullptr;
    QPushButton* ok_ = nullptr;
    bool allowed_ = false;
    // Holds a path only while allowed_ is true, so a refused selection also drops the one allowed
    // before it.
    std::optional<std::string> chosen_;
};

}  // namespace

BOOL CFolderDialog::CheckSelection(const std::string& folder, std::string& status) {
    if (!m_rootFolder.empty()) {
        const std::string root = Trimmed(m_rootFolder);
        const std::string chosen = Trimmed(folder);
        // The separator added to the root keeps out neighbours with the same beginning: with root
        // "C:\Data\", "c:\data\x" passes and "C:\Database" does not. Trimming first ensures that
        // exactly one separator is compared. A folder outside returns before OnSelection, with the
        // status untouched.
        if (!platform::EqualNoCase(chosen, root) && !platform::StartsWithNoCase(chosen, root + "\\")) return FALSE;
    }
    return OnSelection(folder, status);
}

int CFolderDialog::DoModal() {
    auto& answers = platform::ui::detail::GetFileDialogHook();
    auto& scripts = platform::ui::detail::GetFolderBrowserHook();
    // A script goes before a plain answer: the answers are asked only when no script is given.
    platform::ui::detail::FolderBrowserScript script = scripts ? scripts() : nullptr;
    if (!script && answers) {
        // A test's answer: the path as the user would have chosen it, checked as the browser would.
        const std::optional<std::string> chosen = answers(m_title, true);
        std::string status;
        if (!chosen || !CheckSelection(*chosen, status)) return IDCANCEL;
        m_path = *chosen;
        return IDOK;
    }
    if (!platform::ui::EnsureUiApplication()) return -1;
    FolderBrowserWindow window(m_parent ? m_parent->GetWidget() : nullptr, *this);
    // A script runs while the window is shown without its own event loop. If it returns with the
    // window still open, that counts as cancelled.
    if (script) {
        window.show();
        script(window);
        if (window.isVisible()) window.reject();
    } else {
        window.exec();
    }
    const std::optional<std::string> chosen = window.Chosen();
    if (!chosen) return IDCANCEL;
    m_path = *chosen;
    return IDOK;
}
