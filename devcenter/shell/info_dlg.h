// The notices of the device manager's start: CInfoDlg (a header, a message, a link to more
// information and a check box that silences the notice for this user) and the reader notices of
// CMsgPreConnectedReadersDlg. Texts come already looked up from their keys.
#pragma once

#include <string>

#include "platform/ui/dialog.h"

inline constexpr int IDD_INFO_DLG = 238;
inline constexpr int IDD_PRE_CONNECTED_DLG = 235;
inline constexpr int IDC_INFO_HEADER = 1193;
inline constexpr int IDC_INFO_GROUP = 1258;
inline constexpr int IDC_INFO_MESSAGE = 1264;
inline constexpr int IDC_DONT_SHOW_AGAIN = 1084;
inline constexpr int IDC_INFO_LINK = 1263;
inline constexpr int IDC_PRE_GROUP = 1260;
inline constexpr int IDC_PRE_STATUS = 1203;
inline constexpr int IDC_PRE_LINK = 1201;

// Where the notices' silencing values live (HKEY_CURRENT_USER).
inline constexpr const char* kNoticeKey = "Software\\VARNOX\\Kavira Base Components";
// Where the production-batch notice's value lives (HKEY_CURRENT_USER).
inline constexpr const char* kControlCenterUserKey = "Software\\VARNOX\\Kavira Control Center";

class CInfoDlg : public CDialog {
public:
    CInfoDlg();

    std::string m_title, m_header, m_group, m_message, m_url, m_valueName;
    BOOL m_showCancel = FALSE;
    BOOL m_dontShowAgain = FALSE;

protected:
    BOOL OnInitDialog() override;
    BOOL OnCommand(int id) override;
};

// 1 OK, 2 Cancel, or 3 without showing anything when the value name is given and the user silenced
// it (the value is 0; a missing value counts as 1).
int ShowInfoDialog(const std::string& title, const std::string& header, const std::string& group,
                   const std::string& message, const std::string& url, const std::string& valueName,
                   BOOL showCancel);

class CMsgPreConnectedReadersDlg : public CDialog {
public:
    // 0 pre-connected readers, 1 the production-batch notice, 2 none (no texts).
    explicit CMsgPreConnectedReadersDlg(int kind = 2);

protected:
    BOOL OnInitDialog() override;
    BOOL OnCommand(int id) override;

private:
    int m_kind;
    std::string m_url;
    std::string m_valueName;
};

int ShowPreConnectedReadersNotice(int kind);
