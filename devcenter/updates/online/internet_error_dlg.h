// CInternetErrorDlg: a failed fetch or download shown to the user with its code and text, who
// chooses to retry (IDOK), to use the browser instead (8: the maker's driver download page opens)
// or to stop (IDCANCEL).
#pragma once

#include <string>

#include "platform/ui/dialog.h"

inline constexpr int IDD_INTERNET_ERROR = 175;
inline constexpr int IDC_HTTP_ERROR_TEXT = 1121;
inline constexpr int IDC_HTTP_ERROR_CODE = 1120;
inline constexpr int IDC_HTTP_BROWSER = 8;

class CInternetErrorDlg : public CDialog {
public:
    CInternetErrorDlg(DWORD errorCode, std::string errorText, CWnd* parent = nullptr);

    DWORD m_dwErrorCode;
    std::string m_strErrorText;

    BOOL OnCommand(int id) override;

protected:
    BOOL OnInitDialog() override;
};
