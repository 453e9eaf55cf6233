// The settings of the PC/SC service as one local user meets them: "[--as-uid <n>] <report file>
// <dimming value>" shows the personal-settings and the Extras page and writes what they offer (one
// "name value" per line) and what a user's choice there does; starts the main window with every
// start-up notice silenced but the smart-card Plug-and-Play one and clicks OK on whatever it shows;
// then sends each setting's control request to the service itself and writes whether it was served,
// and writes two of the machine's values with the registry editor.
// Exit code: 0 done, 90 the user could not be taken, 91 no language file, 92 no report or window.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/cardaccess/pcsc_reader_mgr.h"
#include "common/system/registry_values.h"
#include "devcenter/pages/prop_page_extra.h"
#include "devcenter/pages/prop_page_pv.h"
#include "devcenter/shell/info_dlg.h"
#include "devcenter/shell/kavira_status_monitor_app.h"
#include "devcenter/shell/kavira_status_monitor_dlg.h"
#include "devcenter/shell/lang_text.h"
#include "platform/ui/combo_box.h"
#include "platform/ui/label.h"
#include "platform/ui/ui_application.h"
#include "testing/as_uid.h"
#include "testing/ui/ui_test_driver.h"

namespace {

namespace t = platform::ui::testing;

// A box's text on one line of the report.
std::string OneLine(std::string text) {
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2)) text.replace(at, 1, "\\n");
    return text;
}

// "enabled" of a control, or its text when it is shown ("-" when hidden).
int Enabled(CDialog& page, int id) { return page.GetDlgItem(id)->IsWindowEnabled() ? 1 : 0; }
std::string ShownText(CDialog& page, int id) {
    CWnd* control = page.GetDlgItem(id);
    return control->IsWindowVisible() ? control->GetWindowText() : "-";
}

// The dialog's picture in the folder the tests keep them in, named for this user.
void Keep(CDialog& dialog, const std::string& page) {
    if (const char* folder = std::getenv("KAVIRA_SCREENSHOT_DIR"))
        t::SaveScreenshot(dialog, std::string(folder) + "/" + page + "_uid" + std::to_string(::getuid()) + ".png");
}

void ReportPages(std::ofstream& report) {
    CPropertySheet sheet("Settings");
    CPropPagePV personal;
    CPropPageExtra extras;
    sheet.AddPage(&personal);
    sheet.AddPage(&extras);
    t::UiTestDriver ui;
    ui.OnNextDialog([&](CDialog& d) {
        Keep(d, "personal_settings");
        CDialog& p = personal;
        report << "page SET_PARAM_KEY_EVENT " << Enabled(p, IDC_PV_KEY_SOUND) << "\n";
        report << "page SET_PARAM_OPT_BLIND " << Enabled(p, IDC_PV_BLIND) << "\n";
        report << "page SET_PARAM_DIM_DESKTOP " << Enabled(p, IDC_PV_DIM_DESKTOP) << "\n";
        report << "page CT_SET_DISPLAY_CONTRAST " << Enabled(p, IDC_PV_CONTRAST) << "\n";
        report << "page SHOW_PV_TEST_DLG " << (dynamic_cast<CLabel*>(p.GetDlgItem(IDC_PV_TEST))->IsLink() ? 1 : 0)
               << "\n";
        report << "personal-why " << ShownText(p, IDC_PV_NO_RIGHTS) << "\n";
        report << "choose-key-sound " << (t::ChooseComboItem(p, IDC_PV_KEY_SOUND, 1) ? 1 : 0) << "\n";
        report << "click-pin-test " << (t::Click(p, IDC_PV_TEST) ? 1 : 0) << "\n";
        t::ClickTab(sheet, 1);
        Keep(d, "extras");
        CDialog& e = extras;
        report << "page SET_PARAM_LANG_ID " << Enabled(e, IDC_EXTRA_LANGUAGE) << "\n";
        report << "page SET_PARAM_OPT_CTX_READER_NAMES " << Enabled(e, IDC_EXTRA_CTX_NAMES) << "\n";
        report << "extras-why " << ShownText(e, IDC_EXTRA_NO_RIGHTS) << "\n";
        // The language shown chosen again: nothing changes, but a list that takes no choice says no.
        auto* box = dynamic_cast<CComboBox*>(e.GetDlgItem(IDC_EXTRA_LANGUAGE));
        report << "choose-language " << (t::ChooseComboItem(e, IDC_EXTRA_LANGUAGE, box->GetCurSel()) ? 1 : 0) << "\n";
        report << "click-reader-names " << (t::Click(e, IDC_EXTRA_CTX_NAMES) ? 1 : 0) << "\n";
        t::Click(sheet, IDCANCEL);
    });
    sheet.DoModal();
    for (const auto& box : ui.MessageBoxes()) report << "box " << OneLine(box.text) << "\n";
}

void ReportStartNotices(std::ofstream& report) {
    using registry_values::Root;
    // This user's own notices: only the Plug-and-Play one may come.
    for (const char* value : {"DlgInfoDisplayContrast", "DlgInfoUsbDriverNotInstalled"})
        registry_values::WriteDword(Root::User, kNoticeKey, value, 0);
    registry_values::DeleteValue(Root::User, kNoticeKey, "DlgInfoScPnp");
    t::UiTestDriver ui;
    std::vector<std::string> notices;
    std::function<void(CDialog&)> script = [&](CDialog& d) {
        ui.OnNextDialog(script);
        if (dynamic_cast<CKaviraStatusMonitorDlg*>(&d) == nullptr) notices.push_back(d.GetWindowText());
        t::Click(d, IDOK);
    };
    ui.OnNextDialog(script);
    CKaviraStatusMonitorApp().RunWithCommandLine("");
    std::string shown;
    for (const std::string& title : notices) shown += (shown.empty() ? "" : "|") + title;
    report << "notices " << (shown.empty() ? "-" : shown) << "\n";
    for (const auto& box : ui.MessageBoxes()) report << "box " << OneLine(box.text) << "\n";
}

void ReportService(std::ofstream& report, int dimming) {
    CPcScReaderMgr readers;
    readers.Setup(FALSE, FALSE, 2);
    const CPcScReaderObj* reader = readers.GetAt(0);
    const std::string hardwareId = reader != nullptr ? reader->m_strHwId : "";
    const int readerId = reader != nullptr ? reader->m_nReaderId : 0;
    const std::vector<std::pair<const char*, std::function<BOOL()>>> requests = {
        {"SET_PARAM_KEY_EVENT", [] { return CPcScReaderMgr::SetKeyEvent(1); }},
        {"SET_PARAM_OPT_BLIND", [] { return CPcScReaderMgr::SetOptBlind(0); }},
        {"SET_PARAM_DIM_DESKTOP", [&] { return CPcScReaderMgr::SetDimDesktop(dimming); }},
        {"CT_SET_DISPLAY_CONTRAST", [&] { return CPcScReaderMgr::SetDisplayContrast(hardwareId, 3); }},
        {"SHOW_PV_TEST_DLG", [] { return CPcScReaderMgr::ShowPvTestDialog(); }},
        {"SET_PARAM_LANG_ID", [] { return CPcScReaderMgr::SetLangId("DE"); }},
        {"SET_PARAM_OPT_CTX_READER_NAMES", [] { return CPcScReaderMgr::SetOptCtxReaderNames(0); }},
        {"ENABLE_SC_PNP", [] { return CPcScReaderMgr::EnableScPnp(0); }},
        {"CT_SUSPEND",
         [&] {
             // Once (the client's own retries would only repeat a refusal), and resumed at once.
             std::string body = "<READER_TYPE>" + std::to_string(readerId) + "</READER_TYPE>";
             std::string again = body;
             const BOOL served = CPcScReaderMgr::InfoRequest("CT_SUSPEND", body);
             CPcScReaderMgr::InfoRequest("CT_RESUME", again);
             return served;
         }},
        {"VIRT_SER_PORT_RESTART", [] { return CPcScReaderMgr::RestartVirtualSerialPort(); }},
    };
    for (const auto& [name, request] : requests) report << "service " << name << " " << (request() ? 1 : 0) << "\n";
}

// The registry's own check on the same values, through the registry editor beside this program.
void ReportRegistryEditor(std::ofstream& report) {
    char self[4096] = {};
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return;
    const std::string folder = std::string(self, static_cast<std::size_t>(length)).substr(0, std::string(self).rfind('/'));
    const std::vector<std::pair<const char*, std::string>> writes = {
        {"SET_PARAM_LANG_ID", "'HKLM\\Software\\VARNOX\\Kavira Base Components' /v LangID /d DE"},
        {"ENABLE_SC_PNP", "'HKLM\\SOFTWARE\\Policies\\Microsoft\\Windows\\ScPnP' /v EnableScPnP /t REG_DWORD /d 0"},
    };
    for (const auto& [name, arguments] : writes) {
        const int status = std::system(("'" + folder + "/kvreg' add " + arguments + " >/dev/null 2>&1").c_str());
        report << "kvreg " << name << " " << (status == 0 ? 1 : 0) << "\n";
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!testing_support::TakeUserFromArguments(args)) return 90;
    if (args.size() < 2 || !platform::ui::EnsureUiApplication()) return 92;
    if (!StartProgramLanguage()) return 91;
    std::ofstream report(args[0]);
    if (!report) return 92;
    ReportPages(report);
    ReportStartNotices(report);
    ReportService(report, std::atoi(args[1].c_str()));
    ReportRegistryEditor(report);
    return 0;
}
