// The terminal-server page of the device manager: what kind of session the program runs in, the
// remote-desktop channel the PC/SC service offers, the processor's vendor and whether the
// smart-card system answers now (asked again every two seconds), with a link to the maker's help
// for the error it reports.
#pragma once

#include <string>

#include "devcenter/pages/dib_static.h"
#include "platform/ui/property_sheet.h"

inline constexpr int IDD_PP_WTS = 230;
inline constexpr int IDC_WTS_LOGO = 1085;
inline constexpr int IDC_WTS_LAB_PROT = 1245;
inline constexpr int IDC_WTS_PROTOCOL = 1246;
inline constexpr int IDC_WTS_LAB_TYPE = 1247;
inline constexpr int IDC_WTS_TYPE = 1248;
inline constexpr int IDC_WTS_LAB_CHANNEL = 1249;
inline constexpr int IDC_WTS_CHANNEL = 1250;
inline constexpr int IDC_WTS_LAB_PCSC = 1252;
inline constexpr int IDC_WTS_PCSC = 1253;
inline constexpr int IDC_WTS_GROUP = 1254;
inline constexpr int IDC_WTS_HELP = 1255;
inline constexpr int IDC_WTS_LAB_CPU = 1256;
inline constexpr int IDC_WTS_CPU = 1257;

// The help link's message to its page.
inline constexpr UINT WM_WTS_HELP = WM_USER;

// The setting (HKLM, under the product key) of the maker's support server and its default.
inline constexpr char kWtsSupportServerValue[] = "WtsSupportUrl";
inline constexpr char kDefaultWtsSupportServer[] = "https://www.varnox.example/";

// The session's type and protocol texts for a session type and name.
struct WtsSessionTexts {
    std::string type;
    std::string protocol;
};
WtsSessionTexts DescribeSession(int sessionType, const std::string& sessionName);
// The help address for a smart-card result: the server, the page and its query, percent-encoded.
std::string WtsHelpUrl(const std::string& server, DWORD code, const std::string& text, const std::string& language);

class CPropPageWts : public CPropertyPage {
public:
    CPropPageWts();

    static constexpr UINT_PTR kPcScTimer = 1;
    static constexpr UINT kPcScTimerMs = 2000;

    // The smart-card result of the last look; 0 when the system answered.
    DWORD GetLastPcScError() const { return m_nPcScError; }

protected:
    BOOL OnInitDialog() override;
    BOOL OnSetActive() override;
    BOOL OnCommand(int id) override;
    void OnTimer(UINT_PTR id) override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    void ShowPcScState();

    DWORD m_nPcScError = 0;
    std::string m_strPcScErrorText;
    bool m_bTimer = false;
    CDIBStatic m_logo;
};
