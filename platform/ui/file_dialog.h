// The common file dialogs: CFileDialog chooses a file to open or a name to save under, CFolderDialog
// a folder. Both speak Windows paths of the machine (drive C: is the root's); what lies outside the
// root cannot be chosen. A filter is given as on Windows: "Text (*.txt)|*.txt|All (*.*)|*.*||".
#pragma once

#include <string>

#include "platform/ui/ui_types.h"

class CWnd;

inline constexpr DWORD OFN_OVERWRITEPROMPT = 0x2;
inline constexpr DWORD OFN_HIDEREADONLY = 0x4;
inline constexpr DWORD OFN_PATHMUSTEXIST = 0x800;
inline constexpr DWORD OFN_FILEMUSTEXIST = 0x1000;

class CFileDialog {
public:
    CFileDialog(BOOL openFileDialog, const std::string& defaultExtension = {}, const std::string& fileName = {},
                DWORD flags = OFN_HIDEREADONLY, const std::string& filter = {}, CWnd* parent = nullptr);
    virtual ~CFileDialog() = default;

    // IDOK with the chosen path, IDCANCEL, or -1 without a desktop.
    virtual int DoModal();
    std::string GetPathName() const { return m_path; }
    // The name and the extension of the chosen path.
    std::string GetFileName() const;
    std::string GetFileExt() const;

    // The folder the dialog opens in (a Windows path); the current folder when empty.
    std::string m_initialDir;
    std::string m_title;

private:
    BOOL m_open;
    std::string m_defaultExtension;
    DWORD m_flags;
    std::string m_filter;
    CWnd* m_parent;
    std::string m_path;
};

class CFolderDialog {
public:
    explicit CFolderDialog(CWnd* parent = nullptr) : m_parent(parent) {}
    virtual ~CFolderDialog() = default;

    // IDOK with the chosen folder, IDCANCEL, or -1 without a desktop. Each selection is checked
    // by OnSelection as it is made: OK is enabled by its result, and the status line (when asked
    // for) shows its text. Folders outside the root folder (when one is given) cannot be chosen.
    virtual int DoModal();
    std::string GetFolderPath() const { return m_path; }
    void SetOwner(CWnd* parent) { m_parent = parent; }

    std::string m_title = "Open";
    // The window's caption; the title when empty.
    std::string m_caption;
    std::string m_initialFolder;
    std::string m_rootFolder;
    bool m_statusText = false;

    // The check of a selection as the browser makes it: inside the root folder, and OnSelection's.
    BOOL CheckSelection(const std::string& folder, std::string& status);

protected:
    // Whether the selected folder may be chosen; `status` is the text shown for it.
    virtual BOOL OnSelection(const std::string& folder, std::string& status);

private:
    CWnd* m_parent;
    std::string m_path;
};
