/*
 * Describes the session the program runs in and the state of the smart-card system there.
 * OnSetActive fills in the session, processor and channel lines once per activation, while
 * ShowPcScState is repeated by a timer. ShowPcScState also keeps the last error code and text in
 * members, and shows the help link only while there is an error. A click on that link goes by
 * window message to WindowProc, which builds the help address from those members.
 */
#include "devcenter/pages/prop_page_wts.h"

#include <array>
#include <cstdio>
#include <vector>

#include "common/cardaccess/pcsc_reader_mgr.h"
#include "common/cardaccess/pcsc_sub_system.h"
#include "common/system/edition_data_mgr.h"
#include "common/system/os_type_info.h"
#include "common/system/registry_values.h"
#include "devcenter/pictures/link_cursor.h"
#include "devcenter/shell/lang_text.h"
#include "devcenter/shell/main_window_size.h"
#include "devcenter/updates/desktop_open.h"
#include "platform/base/scard_error.h"
#include "platform/ui/label.h"
#include "readerpick/zka_support_link.h"

// Returns the type first and the protocol second. For the virtual machines the product is added to
// the protocol, so the name Console under SESSION_VMWARE gives Console/VM Ware. An unlisted type
// keeps its session name visible, as in other/Console.
WtsSessionTexts DescribeSession(int sessionType, const std::string& sessionName) {
    switch (sessionType) {
        case SESSION_CONSOLE:
            return {"Console", sessionName};
        case SESSION_RDP:
            return {"Windows Terminal Server", sessionName};
        case SESSION_ICA:
            return {"Citrix Presentation Server", sessionName};
        case SESSION_VMWARE:
            return {"VM Ware", sessionName + "/VM Ware"};
        case SESSION_VIRTUAL_PC:
            return {"Virtual PC", sessionName + "/Virtual PC"};
        default:
            return {"other/" + sessionName, sessionName};
    }
}

// The code is written as eight hex digits, so SCARD_E_NO_SERVICE becomes 0x8010001D, which fits
// the buffer. Each value is encoded separately, so spaces or an ampersand in the error text cannot
// break up the query.
std::string WtsHelpUrl(const std::string& server, DWORD code, const std::string& text, const std::string& language) {
    char status[16];
    std::snprintf(status, sizeof status, "0x%08X", code);
    std::string url = server;
    // The empty test must come first, because back() on an empty string is undefined. A server
    // that already ends in a slash gets no second one.
    if (url.empty() || url.back() != '/') url += '/';
    return url + "vrnx_support/wts_scard.php?scard_status=" + CZkaSupportLink::EncodeQueryValue(status) +
           "&scard_desc=" + CZkaSupportLink::EncodeQueryValue(text) +
           "&lang=" + CZkaSupportLink::EncodeQueryValue(language);
}

CPropPageWts::CPropPageWts()
    : CPropertyPage({IDD_PP_WTS,
                     "",
                     kPageCx,
                     kPageCy,
                     {
                         {ControlKind::Painted, IDC_WTS_LOGO, "", 7, 7, 55, 64},
                         {ControlKind::GroupBox, IDC_WTS_GROUP, "", 70, 5, 252, 120},
                         {ControlKind::Label, IDC_WTS_LAB_TYPE, "", 78, 20, 90, 10},
                         {ControlKind::Label, IDC_WTS_TYPE, "", 170, 20, 148, 10},
                         {ControlKind::Label, IDC_WTS_LAB_PROT, "", 78, 36, 90, 10},
                         {ControlKind::Label, IDC_WTS_PROTOCOL, "", 170, 36, 148, 10},
                         {ControlKind::Label, IDC_WTS_LAB_CHANNEL, "", 78, 52, 90, 10},
                         {ControlKind::Label, IDC_WTS_CHANNEL, "", 170, 52, 148, 10},
                         {ControlKind::Label, IDC_WTS_LAB_CPU, "", 78, 68, 90, 10},
                         {ControlKind::Label, IDC_WTS_CPU, "", 170, 68, 148, 10},
                         {ControlKind::Label, IDC_WTS_LAB_PCSC, "", 78, 84, 90, 10},
                         {ControlKind::Label, IDC_WTS_PCSC, "", 170, 84, 148, 20},
                         {ControlKind::Label, IDC_WTS_HELP, "", 78, 108, 240, 10, kStyleHidden},
                     }}) {}

BOOL CPropPageWts::OnInitDialog() {
    CPropertyPage::OnInitDialog();
    m_logo.SubclassDlgItem(IDC_WTS_LOGO, this);
    m_logo.LoadDib(CEditionDataMgr::GetInstallPath("dm_logo.bmp"));
    if (auto* link = dynamic_cast<CLabel*>(GetDlgItem(IDC_WTS_HELP)))
        link->SetLink(TRUE, TRUE).SetLinkCursor(HyperlinkCursor());
    return TRUE;
}

BOOL CPropPageWts::OnSetActive() {
    static constexpr std::array<std::pair<int, const char*>, 7> kTexts = {{
        {IDC_WTS_GROUP, "DLG_PP_WTS_LAB_GROUP_WTS"},
        {IDC_WTS_LAB_TYPE, "DLG_PP_WTS_LAB_TYPE"},
        {IDC_WTS_LAB_PROT, "DLG_PP_WTS_LAB_PROT"},
        {IDC_WTS_LAB_CHANNEL, "DLG_PP_WTS_LAB_INFO_EXT"},
        {IDC_WTS_LAB_CPU, "DLG_PP_WTS_LAB_CPUID"},
        {IDC_WTS_LAB_PCSC, "DLG_PP_WTS_LAB_PCSC_STAT_EXT"},
        {IDC_WTS_HELP, "DLG_PP_WTS_LAB_MORE_INFO_LINK"},
    }};
    for (const auto& [id, key] : kTexts) SetDlgItemText(id, Text(key));

    const WtsSessionTexts session = DescribeSession(COsTypeInfo::GetSessionType(), COsTypeInfo::GetSessionName());
    SetDlgItemText(IDC_WTS_TYPE, session.type);
    SetDlgItemText(IDC_WTS_PROTOCOL, session.protocol);
    SetDlgItemText(IDC_WTS_CPU, COsTypeInfo::GetCpuVendor());

    const char* key = CEditionDataMgr::kProductKey;
    DWORD port = 10;
    // The user's own value comes before the machine's, and 10 applies if neither is set. The
    // machine value is read only when the user's cannot be.
    if (!registry_values::ReadDword(registry_values::Root::User, key, "WtsComPort", port))
        port = registry_values::GetDword(registry_values::Root::Machine, key, "WtsComPort", 10);
    char channel[64];
    // Both formats take exactly one unsigned number, the port, and must keep doing so. With port
    // 10 the line reads Supported (COM10) or Not Supported (COM10).
    std::snprintf(channel, sizeof channel, CPcScReaderMgr::IsPnpIdAvailable() ? "Supported (COM%u)" : "Not Supported (COM%u)",
                  static_cast<unsigned>(port));
    SetDlgItemText(IDC_WTS_CHANNEL, channel);

    ShowPcScState();
    // From the first activation on, for as long as the page's window lives.
    if (!m_bTimer) m_bTimer = SetTimer(kPcScTimer, kPcScTimerMs) != 0;
    return CPropertyPage::OnSetActive();
}

void CPropPageWts::ShowPcScState() {
    CPcScSubSystem pcsc;
    std::vector<std::string> readers;
    const bool loaded = pcsc.LoadWinScard() != FALSE;
    // Each step needs the one before it, and the chain stops at the first failure: no context is
    // requested without the library, and no readers are listed without a context. The error read
    // below therefore belongs to the step that failed.
    const bool ok = loaded && pcsc.EstablishContext() && pcsc.ListReaders(readers);
    if (ok) {
        m_nPcScError = 0;
        m_strPcScErrorText.clear();
        SetDlgItemText(IDC_WTS_PCSC, "OK");
    } else {
        // Without the smart-card library there is no smart-card system to ask.
        m_nPcScError = loaded ? static_cast<DWORD>(pcsc.GetLastError()) : static_cast<DWORD>(SCARD_E_NO_SERVICE);
        m_strPcScErrorText = CPcScSubSystem::FormatErrorText(static_cast<LONG>(m_nPcScError));
        char text[512];
        // The error text is passed as an argument, not as the format, so percent signs in it do no
        // harm. A text too long for the buffer is cut off.
        std::snprintf(text, sizeof text, "%s (0x%08X)", m_strPcScErrorText.c_str(), m_nPcScError);
        SetDlgItemText(IDC_WTS_PCSC, text);
    }
    // Decided on every check, so the link goes away by itself once the smart-card system answers.
    GetDlgItem(IDC_WTS_HELP)->ShowWindow(ok ? SW_HIDE : SW_SHOW);
}

void CPropPageWts::OnTimer(UINT_PTR id) {
    if (id != kPcScTimer) return CPropertyPage::OnTimer(id);
    ShowPcScState();
}

BOOL CPropPageWts::OnCommand(int id) {
    if (id == IDC_WTS_HELP) {
        SendMessage(WM_WTS_HELP);
        return TRUE;
    }
    return CPropertyPage::OnCommand(id);
}

LRESULT CPropPageWts::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_WTS_HELP) {
        // The machine's registry may name another support server; without that value the built-in
        // default is used.
        const std::string server = registry_values::GetText(registry_values::Root::Machine, CEditionDataMgr::kProductKey,
                                                            kWtsSupportServerValue, kDefaultWtsSupportServer);
        // Uses the code and text stored by the last ShowPcScState and does not ask the smart-card
        // system again, so the help page concerns the same error the user sees on the page.
        OpenForUser(WtsHelpUrl(server, m_nPcScError, m_strPcScErrorText, GetLanguageManager().GetLanguageId()));
        return 0;
    }
    return CPropertyPage::WindowProc(message, wParam, lParam);
}
