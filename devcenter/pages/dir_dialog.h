// CDirDialog: the device manager's folder browser. It shows only folders of the file system, with
// an edit box and, when asked, a status line; each selection goes to SelChanged, whose result
// enables OK and whose text the status line shows.
#pragma once

#include <string>

#include "platform/ui/file_dialog.h"

class CWnd;

class CDirDialog : public CFolderDialog {
public:
    CDirDialog() = default;

    // TRUE and the chosen folder in m_strPath when the user chose one; FALSE when the user
    // cancelled, or the root folder, when given, is no folder of the machine.
    BOOL BrowseForFolder(CWnd* owner);

    std::string m_strInitDir;      // the folder selected at the start
    std::string m_strSelDir;       // the root folder: nothing above it can be chosen
    std::string m_strTitle;        // "Open" when empty
    std::string m_strWindowTitle;  // the caption
    BOOL m_bStatus = FALSE;        // a status line under the folders
    std::string m_strPath;

protected:
    // Whether the selected folder may be chosen, and the status text shown for it. Any folder.
    virtual BOOL SelChanged(const std::string& path, std::string& status);

private:
    BOOL OnSelection(const std::string& folder, std::string& status) override { return SelChanged(folder, status); }
};

// A folder without its trailing backslash, unless it is a root ("\", "C:\", or a share's "\\" or
// "//" beginning).
std::string WithoutTrailingBackslash(const std::string& folder);
