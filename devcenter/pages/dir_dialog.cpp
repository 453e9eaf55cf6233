/*
 * Copies the public settings into the base dialog's fields, runs it modally and takes the chosen
 * folder over, so the settings must be filled in before BrowseForFolder is called.
 */
#include "devcenter/pages/dir_dialog.h"

#include <filesystem>
#include <system_error>

#include "platform/base/root.h"

std::string WithoutTrailingBackslash(const std::string& folder) {
    const bool share = folder.rfind("\\\\", 0) == 0 || folder.rfind("//", 0) == 0;
    const bool driveRoot = folder.size() == 3 && folder[1] == ':';
    if (folder.size() <= 1 || share || driveRoot || folder.back() != '\\') return folder;
    return folder.substr(0, folder.size() - 1);
}

BOOL CDirDialog::SelChanged(const std::string& /*path*/, std::string& /*status*/) { return TRUE; }

BOOL CDirDialog::BrowseForFolder(CWnd* owner) {
    if (!m_strSelDir.empty()) {
        // A root folder that cannot be mapped or is no directory ends the call before a window
        // opens; m_strPath then keeps its former value, as it does after a cancel.
        const auto root = platform::MapWindowsPath(m_strSelDir);
        std::error_code error;
        if (!root || !std::filesystem::is_directory(*root, error)) return FALSE;
    }
    SetOwner(owner);
    m_title = m_strTitle.empty() ? "Open" : m_strTitle;
    m_caption = m_strWindowTitle;
    m_initialFolder = WithoutTrailingBackslash(m_strInitDir);
    m_rootFolder = m_strSelDir;
    m_statusText = m_bStatus != FALSE;
    if (DoModal() != IDOK) return FALSE;
    m_strPath = GetFolderPath();
    return TRUE;
}
