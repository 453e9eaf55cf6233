// The Biometrics page of the device manager (shown when a configured reader has a fingerprint
// sensor): whether secure PIN entry may be confirmed by finger ("UseBiometricPv"), and a link that
// runs the enrolment wizard.
#pragma once

#include "devcenter/pages/dib_static.h"
#include "platform/ui/property_sheet.h"

inline constexpr int IDD_PP_BIOMETRICS = 197;
inline constexpr int IDC_BIO_PAGE_GROUP = 1183;
inline constexpr int IDC_BIO_PAGE_USE = 1084;
inline constexpr int IDC_BIO_PAGE_LOGO = 1085;
inline constexpr int IDC_BIO_PAGE_WIZARD = 1197;

class CPropPageBiometrics : public CPropertyPage {
public:
    static constexpr UINT WM_RUN_WIZARD = WM_USER + 10;

    CPropPageBiometrics();
    BOOL OnSetActive() override;

protected:
    BOOL OnInitDialog() override;
    BOOL OnCommand(int id) override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    void ShowSetting();
    CDIBStatic m_logo;
};
