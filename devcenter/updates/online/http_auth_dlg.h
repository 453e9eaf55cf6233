// CHttpAuthDlg: the credential dialog a 401 or 407 brings up once the stored credentials were
// refused: the status that asked, user name and password (filled with what is stored for that proxy
// or server), and whether to remember them. What happens to the answer is ObtainCredentials' job
// (http_fetch.h); CHttpAuthPrompt is the dialog as that function asks it.
#pragma once

#include <string>

#include "devcenter/updates/online/http_fetch.h"
#include "platform/ui/dialog.h"

inline constexpr int IDD_HTTP_AUTH = 183;
inline constexpr int IDC_AUTH_USER = 1140;
inline constexpr int IDC_AUTH_PASSWORD = 1141;
inline constexpr int IDC_AUTH_STATUS = 1142;
inline constexpr int IDC_AUTH_REMEMBER = 1084;
inline constexpr int IDC_AUTH_HINT = 1189;
inline constexpr int IDC_AUTH_GROUP = 1265;
inline constexpr int IDC_AUTH_STATUS_ICON = 163;
// The dialog's second button: ends it as cancel does.
inline constexpr int IDC_AUTH_CANCEL = 8;

class CHttpAuthDlg : public CDialog {
public:
    explicit CHttpAuthDlg(CWnd* parent = nullptr);

    int m_nStatusCode = 0;
    int m_nAttempt = 0;
    std::string m_strUser;
    std::string m_strPassword;
    BOOL m_bRemember = FALSE;

    BOOL OnCommand(int id) override;

protected:
    BOOL OnInitDialog() override;
    void OnOK() override;
};

class CHttpAuthPrompt : public ICredentialDialog {
public:
    explicit CHttpAuthPrompt(CWnd* parent = nullptr) : m_pParent(parent) {}
    int Ask(int status, std::string& user, std::string& password, BOOL& remember) override;

private:
    CWnd* m_pParent;
};
