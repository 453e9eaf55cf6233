// CTrfFileExtPropDlg: the content of a transfer file, opened from its properties dialog: one row per
// packaged entry; Extract writes the selected entries (or all) into a folder the user chooses, and a
// double click extracts one entry into a folder of the user's own (0700) and opens it when it is a
// document. A program is never opened: it is extracted and the user is told so.
#pragma once

#include <string>

#include "devcenter/updates/transfer/transfer_file_container.h"
#include "platform/ui/dialog.h"

inline constexpr int IDD_TRF_FILE_EXT_PROP = 190;
inline constexpr int IDC_TRF_FEP_GROUP = 1183;
inline constexpr int IDC_TRF_FEP_ENTRIES = 1097;

// Whether an extracted file would run as a program: by its name's extension or by its first bytes
// (an executable or a script header).
bool IsProgramFile(const std::string& name, const std::string& firstBytes);

class CTrfFileExtPropDlg : public CDialog {
public:
    explicit CTrfFileExtPropDlg(std::string path);

    // The private folder of the last double click (a Linux path; empty before one).
    const std::string& OpenFolder() const { return m_strOpenFolder; }

protected:
    BOOL OnInitDialog() override;
    BOOL OnCommand(int id) override;
    BOOL OnNotify(int id, UINT code) override;

private:
    bool Fill();
    void ExtractToFolder();
    void OpenEntry(int row);
    void ShowError(const CExceptionExt& e);

    std::string m_strPath;
    CTransferFileContainer m_container;
    std::string m_strOpenFolder;
};
