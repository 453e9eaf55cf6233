// The Extras page of the device manager: the language of the suite, the old PC/SC reader names, and
// deleting the user name and password this user stored for the internet. The language and the
// reader names are the PC/SC service's settings: the page sends their control requests. Both apply
// to every user of the machine, so only an administrator may change them; for others the page shows
// them disabled, with a line that says why.
#pragma once

#include <array>

#include "common/system/lang_file.h"
#include "devcenter/pages/dib_static.h"
#include "platform/ui/property_sheet.h"

inline constexpr int IDD_PP_EXTRA = 144;
inline constexpr int IDC_EXTRA_CTX_NAMES = 1077;
inline constexpr int IDC_EXTRA_LOGO = 1085;
inline constexpr int IDC_EXTRA_DELETE = 1156;
inline constexpr int IDC_EXTRA_UNUSED_1 = 1157;
inline constexpr int IDC_EXTRA_UNUSED_2 = 1158;
inline constexpr int IDC_EXTRA_UNUSED_3 = 1163;
inline constexpr int IDC_EXTRA_LANGUAGE = 1192;
inline constexpr int IDC_EXTRA_GROUP_LANG = 1241;
inline constexpr int IDC_EXTRA_GROUP_NAMES = 1242;
inline constexpr int IDC_EXTRA_GROUP_INET = 1243;
// Why the language and the reader names are disabled, for a user who is no administrator.
inline constexpr int IDC_EXTRA_NO_RIGHTS = 1244;

// The delete link's message to its page.
inline constexpr UINT WM_EXTRA_DELETE_CREDENTIALS = WM_USER + 1;
// What the page posts to the window that holds its sheet once the language changed.
inline constexpr UINT WM_EXTRA_TEXTS_CHANGED = WM_USER + 1;

class CPropPageExtra : public CPropertyPage {
public:
    CPropPageExtra();

    static constexpr int kMaxLanguages = 10;

protected:
    BOOL OnInitDialog() override;
    BOOL OnSetActive() override;
    BOOL OnCommand(int id) override;
    void OnSelChange(int id) override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    void Refresh();
    void LanguageChosen();
    void ReaderNamesClicked();
    void DeleteCredentials();

    std::array<CLangFile, kMaxLanguages> m_languages;
    int m_nLanguages = 0;
    CDIBStatic m_logo;
};
