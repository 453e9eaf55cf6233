// The Support page of the device manager: the edition's phone contact, a link to the generated
// support form (the machine's state posted to the maker's support server) and the manual's link.
#pragma once

#include <string>

#include "devcenter/pages/dib_static.h"
#include "platform/ui/property_sheet.h"

inline constexpr int IDD_PP_SUPPORT = 138;
inline constexpr int IDC_SUPPORT_LOGO = 1085;
inline constexpr int IDC_SUPPORT_HEADER = 1026;
inline constexpr int IDC_SUPPORT_FORM = 1030;
inline constexpr int IDC_SUPPORT_MANUAL = 1031;
inline constexpr int IDC_SUPPORT_PHONE = 1032;
inline constexpr int IDC_SUPPORT_ONLINE_LABEL = 1061;
inline constexpr int IDC_SUPPORT_PHONE_LABEL = 1063;

class CPropPageSupport : public CPropertyPage {
public:
    CPropPageSupport();

    // The support form written at the last activation; empty when it could not be made.
    const std::string& GetPagePath() const { return m_pagePath; }

    // Each activation sets the texts and writes the support form again.
    BOOL OnSetActive() override;

protected:
    BOOL OnInitDialog() override;
    BOOL OnCommand(int id) override;

private:
    void GeneratePage();

    std::string m_pagePath;
    std::string m_phoneLabel;
    CDIBStatic m_logo;
};
