// The About page of the device manager: the program's name and the suite's version, a link to the
// maker's web site and one that opens the maker's data folder. A click on the program name
// registers the transfer-file type again (the main window hands the page that job).
#pragma once

#include <functional>
#include <string>

#include "common/data/su_version.h"
#include "devcenter/pages/dib_static.h"
#include "platform/ui/property_sheet.h"

inline constexpr int IDD_PP_ABOUT = 131;
inline constexpr int IDC_ABOUT_LOGO = 1085;
inline constexpr int IDC_ABOUT_NAME = 1026;
inline constexpr int IDC_ABOUT_VERSION = 1027;
inline constexpr int IDC_ABOUT_RIGHTS = 1031;
inline constexpr int IDC_ABOUT_VERSION_LABEL = 1190;
inline constexpr int IDC_ABOUT_DATA_DIR = 1244;

// The setting (HKLM, under the product key) of the maker's web site and its default.
inline constexpr char kMakerSiteValue[] = "MakerSiteUrl";
inline constexpr char kDefaultMakerSite[] = "https://www.varnox.example";

// "V. 1.2.3", with " SP 2" for a service pack.
std::string AboutVersionText(const CSuVersion& version, DWORD servicePack);

class CPropPageAbout : public CPropertyPage {
public:
    CPropPageAbout();

    // What a click on the program name does.
    std::function<void()> onProgramNameClick;

protected:
    BOOL OnInitDialog() override;
    BOOL OnSetActive() override;
    BOOL OnCommand(int id) override;

private:
    CDIBStatic m_logo;
};
