// The GeldKarte page of the device manager: links to view the GeldKarte log as a page and to delete
// it (both links only while the log exists; a timer follows the log's appearance and removal), and a
// link to the maker's list of shops that take the GeldKarte.
#pragma once

#include "devcenter/pages/dib_static.h"
#include "platform/ui/property_sheet.h"

inline constexpr int IDD_PP_GK = 191;
inline constexpr int IDC_GK_LOGO = 1085;
inline constexpr int IDC_GK_LIST = 1157;
inline constexpr int IDC_GK_DELETE = 1158;
inline constexpr int IDC_GK_GROUP = 1163;
inline constexpr int IDC_GK_SHOPS = 1164;

// The maker's page of shops that take the GeldKarte.
inline constexpr char kGeldKarteShopsUrl[] = "https://www.varnox.example/geldkarte-shops";

class CPropPageVintaGk : public CPropertyPage {
public:
    CPropPageVintaGk();

    static constexpr UINT_PTR kUpdateTimer = 1;
    static constexpr UINT kUpdateMs = 4000;

    void UpdateTexts();

protected:
    BOOL OnInitDialog() override;
    BOOL OnSetActive() override;
    void OnTimer(UINT_PTR id) override;
    BOOL OnCommand(int id) override;

private:
    void DeleteLog();
    CDIBStatic m_logo;
};
