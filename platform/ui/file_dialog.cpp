#include "platform/ui/file_dialog.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QStringList>
#include <optional>

#include "platform/base/root.h"
#include "platform/ui/menu_hooks.h"
#include "platform/ui/qt_text.h"
#include "platform/ui/ui_application.h"
#include "platform/ui/wnd.h"

namespace platform::ui::detail {

FileDialogHook& GetFileDialogHook() {
    static FileDialogHook hook;
    return hook;
}

}  // namespace platform::ui::detail

namespace {

using platform::ui::FromQt;
using platform::ui::ToQt;

// "Text (*.txt)|*.txt|All (*.*)|*.*||" as Qt's "Text (*.txt);;All (*.*)" (the patterns, not the
// labels, decide; several patterns of one entry are separated by ";").
QString QtFilterOf(const std::string& filter) {
    QStringList parts = ToQt(filter).split('|');
    QStringList entries;
    for (int i = 0; i + 1 < parts.size(); i += 2) {
        if (parts[i].isEmpty()) break;
        QString patterns = parts[i + 1];
        patterns.replace(';', ' ');
        entries << parts[i] + " [" + patterns + "] (" + patterns + ")";
    }
    return entries.join(";;");
}

QString HostFolderOf(const std::string& windowsFolder) {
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
        chosen = hook(m_title, false);
    } else {
        if (!platform::ui::EnsureUiApplication()) return -1;
        QFileDialog dialog(m_parent ? m_parent->GetWidget() : nullptr, ToQt(m_title), HostFolderOf(m_initialDir),
                           QtFilterOf(m_filter));
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        dialog.setAcceptMode(m_open ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
        dialog.setFileMode(m_open && (m_flags & OFN_FILEMUSTEXIST) ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
        if (!m_defaultExtension.empty()) dialog.setDefaultSuffix(ToQt(m_defaultExtension));
        if (!m_path.empty()) dialog.selectFile(ToQt(m_path));
        if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
            chosen = WindowsPathOf(dialog.selectedFiles().first());
    }
    if (!chosen) return IDCANCEL;
    m_path = *chosen;
    return IDOK;
}

std::string CFileDialog::GetFileName() const {
    const std::size_t slash = m_path.find_last_of("\\/");
    return slash == std::string::npos ? m_path : m_path.substr(slash + 1);
}

std::string CFileDialog::GetFileExt() const {
    const std::string name = GetFileName();
    const std::size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

BOOL CFolderDialog::OnSelection(const std::string& /*folder*/, std::string& /*status*/) { return TRUE; }

int CFolderDialog::DoModal() {
    auto& hook = platform::ui::detail::GetFileDialogHook();
    if (!hook && !platform::ui::EnsureUiApplication()) return -1;
    for (;;) {
        std::optional<std::string> chosen;
        if (hook) {
            chosen = hook(m_title, true);
        } else {
            const QString folder = QFileDialog::getExistingDirectory(
                m_parent ? m_parent->GetWidget() : nullptr, ToQt(m_title), HostFolderOf(m_initialFolder),
                QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
            chosen = WindowsPathOf(folder);
        }
        if (!chosen) return IDCANCEL;
        std::string status;
        if (OnSelection(*chosen, status)) {
            m_path = *chosen;
            return IDOK;
        }
        // A refused folder: the user is told why; a test's answer is not asked again.
        if (hook) return IDCANCEL;
        QMessageBox::information(m_parent ? m_parent->GetWidget() : nullptr, ToQt(m_title), ToQt(status));
    }
}
