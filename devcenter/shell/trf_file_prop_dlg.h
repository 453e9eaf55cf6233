// CTrfFilePropDlg: the properties of a transfer file ("/TRFPROP"): its description and one row per
// descriptor field (more with the machine's extended view, HKLM ProductKey "ExtTrf" = 1).
#pragma once

#include <string>

#include "platform/ui/dialog.h"

inline constexpr int IDD_TRF_FILE_PROP = 188;
inline constexpr int IDC_TRF_FP_PROPERTIES_GROUP = 1183;
inline constexpr int IDC_TRF_FP_DESCRIPTION_GROUP = 1184;
inline constexpr int IDC_TRF_FP_PROPERTIES = 1097;
inline constexpr int IDC_TRF_FP_DESCRIPTION = 1146;
inline constexpr int IDC_TRF_FP_FILE_INFO = 1155;

class CTrfFilePropDlg : public CDialog {
public:
    explicit CTrfFilePropDlg(std::string path);

protected:
    BOOL OnInitDialog() override;
    BOOL OnCommand(int id) override;

private:
    bool Fill();

    std::string m_strPath;
    bool m_bExtended = false;
};
